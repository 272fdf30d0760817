#pragma once
// Counting a child run's system calls with `strace -f -c`, for the tests that hold an operation to
// a number of calls a file.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/signed_runtime.hpp"

extern char** environ;

namespace qor::test {

inline constexpr int kSyscallsSkipped = 77;

// A runtime's payload of that many files, a hundred to a folder: the licence, the launcher and
// files of 1,000 to 4,000 bytes, each of its own content.
inline std::vector<PayloadFile> syscall_payload(std::size_t count) {
  std::vector<PayloadFile> files;
  for (auto& f : default_payload()) {
    if (f.path == "payload/LICENSE.txt" || f.path == "payload/python/python.exe") files.push_back(f);
  }
  for (std::size_t i = files.size(); i < count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "payload/lib/m%02zu/f%04zu.py", i / 100, i);
    files.push_back({path, std::string(1000 + i % 3000, static_cast<char>('a' + i % 26)) + std::to_string(i), false});
  }
  return files;
}

// The "total" row of strace's summary (-U calls,name), or -1.
inline long strace_total_calls(const std::filesystem::path& summary) {
  std::ifstream in(summary);
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long calls = 0;
    std::string name;
    if (row >> calls >> name && name == "total") total = calls;
  }
  return total;
}

// Runs this program again with args under strace, its summary in summary. The calls counted, or
// kSyscallsSkipped (after saying why) where strace is missing or cannot trace, or -1 (after saying
// why) when the run failed.
inline long count_calls_of_self(const std::vector<std::string>& args, const std::filesystem::path& summary) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv{"strace", "-f", "-c", "-U", "calls,name", "-o", summary.native(), self.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, "strace", nullptr, nullptr, argp.data(), environ); err != 0) {
    std::printf("skipped: strace cannot be started (%s); scripts/setup installs it\n", std::strerror(err));
    return -kSyscallsSkipped;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  const long calls = strace_total_calls(summary);
  if (calls < 0) {
    std::printf("skipped: strace could not trace here (status %d)\n", status);
    return -kSyscallsSkipped;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("the run under strace failed (status %d)\n", status);
    return -1;
  }
  return calls;
}

}  // namespace qor::test
