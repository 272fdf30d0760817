#pragma once
// Helpers for tests that start real processes: finding tools, telling whether a process is gone
// (by pid and start time, so a reused pid does not count as alive) and waiting for files that a
// child writes, all with generous deadlines for loaded machines.
#include <fcntl.h>
#include <sys/types.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process_env.hpp"
#include "platform/process/process_path.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

inline constexpr auto kPatience = std::chrono::seconds(60);

inline std::filesystem::path tool(const char* name) {
  auto found = platform::find_program_on_path(name, platform::Environment::current());
  if (!found) ADD_FAILURE() << found.error().message;
  return found ? *found : std::filesystem::path("/nonexistent");
}

struct ProcIdentity {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// Field 3 (state) and field 22 (start time) of /proc/<pid>/stat; nullopt when there is none. The
// process may be reaped between the open and the read (which then fails with ESRCH): that counts
// as none too.
inline std::optional<std::pair<char, unsigned long long>> proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto read = platform::read_up_to(fd.get(), 4096);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  const char state = stat[paren + 2];
  std::size_t pos = paren + 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  return std::make_pair(state, std::stoull(stat.substr(pos)));
}

inline ProcIdentity identify(pid_t pid) {
  auto stat = proc_stat(pid);
  EXPECT_TRUE(stat) << "no process " << pid;
  return {pid, stat ? stat->second : 0};
}

// Gone: no such process, another process under that pid, or a zombie (a dead orphan whose
// reaping is up to whoever adopted it).
inline bool is_gone(const ProcIdentity& p) {
  auto stat = proc_stat(p.pid);
  return !stat || stat->second != p.start_time || stat->first == 'Z' || stat->first == 'X';
}

// No entry in /proc at all: the process ended and its parent reaped it.
inline bool is_reaped(pid_t pid) { return !proc_stat(pid); }

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process that holds the socket listening on this TCP port of the machine, found through the
// socket's inode in /proc/net/tcp and tcp6 and the descriptors of every process; none when nothing
// listens there.
inline std::optional<pid_t> listening_pid(std::uint16_t port) {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", gone)) {
      std::error_code unreadable;
      if (sockets.count(fs::read_symlink(fd.path(), unreadable).string())) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The contents of a file a child writes, once it ends with a newline.
inline std::string wait_for_lines(const std::filesystem::path& file) {
  std::string text;
  eventually([&] {
    text = read_file(file);
    return !text.empty() && text.back() == '\n';
  });
  return text;
}

}  // namespace qor::test
