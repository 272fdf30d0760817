// Counts, with `strace -c -f`, the system calls of verifying a deployment of 2,000 files, and
// holds them to at most 10 a file (process start-up included). Each file is opened once, looked
// at once and hashed; folders are listed once. Exits 77 (skipped) where strace is missing or
// cannot trace.
//
//   qor_verify_syscalls                      builds the store, counts, judges
//   qor_verify_syscalls --verify ROOT DEPL   the verification alone (what strace runs)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/deployment_verify.hpp"
#include "store/store_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qor;

constexpr std::size_t kFiles = 2000;
constexpr double kCallsPerFile = 10;
constexpr int kSkipped = 77;

std::vector<test::PayloadFile> payload() {
  std::vector<test::PayloadFile> files;
  for (auto& f : test::default_payload()) {
    if (f.path == "payload/LICENSE.txt" || f.path == "payload/python/python.exe") files.push_back(f);
  }
  for (std::size_t i = files.size(); i < kFiles; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "payload/lib/m%02zu/f%04zu.py", i / 100, i);
    files.push_back({path, std::string(1000 + i % 3000, static_cast<char>('a' + i % 26)) + std::to_string(i), false});
  }
  return files;
}

int verify(const fs::path& root, const fs::path& deployment) {
  const Ed25519KeyPair key = test::test_key(7);  // the key make_runtime signs with
  const formats::TrustedPublisher trusted{formats::publisher_key_id(key.public_key), key.public_key};
  auto verified = store::verify_deployment(root, deployment, {trusted});
  if (!verified) {
    std::fprintf(stderr, "verification failed: %s\n", verified.error().message().c_str());
    return 1;
  }
  return 0;
}

// The "total" row of strace's summary (-U calls,name), or -1.
long total_calls(const fs::path& summary) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--verify") return verify(argv[2], argv[3]);

  test::TempDir tmp;
  test::StoreBuilder store(tmp / "store");
  const auto runtime = test::make_runtime(payload());
  const fs::path deployment = store.deploy(runtime);
  const fs::path summary = tmp / "strace.txt";

  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> args{"strace",       "-f",     "-c",     "-U", "calls,name", "-o", summary.native(),
                                self.native(), "--verify", store.root().native(), deployment.native()};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, "strace", nullptr, nullptr, argp.data(), environ); err != 0) {
    std::printf("skipped: strace cannot be started (%s); scripts/setup installs it\n", std::strerror(err));
    return kSkipped;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 1;
  const long calls = total_calls(summary);
  if (calls < 0) {
    std::printf("skipped: strace could not trace here (status %d)\n", status);
    return kSkipped;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("the verification under strace failed (status %d)\n", status);
    return 1;
  }
  std::printf("%s", test::read_file(summary).c_str());
  const double per_file = static_cast<double>(calls) / kFiles;
  std::printf("verifying a deployment of %zu files: %ld system calls, %.2f a file (at most %.0f)\n", kFiles, calls,
              per_file, kCallsPerFile);
  return per_file <= kCallsPerFile ? 0 : 1;
}
