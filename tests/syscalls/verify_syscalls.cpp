// Counts, with `strace -c -f`, the system calls of verifying a deployment of 2,000 files, and
// holds them to at most 10 a file (process start-up included). Each file is opened once, looked
// at once and hashed; folders are listed once. Exits 77 (skipped) where strace is missing or
// cannot trace.
//
//   qor_verify_syscalls                      builds the store, counts, judges
//   qor_verify_syscalls --verify ROOT DEPL   the verification alone (what strace runs)
#include <cstdio>
#include <string>
#include <vector>

#include "store/deployment_verify.hpp"
#include "store/store_fixture.hpp"
#include "syscalls/strace_calls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor;

constexpr std::size_t kFiles = 2000;
constexpr double kCallsPerFile = 10;

int verify(const fs::path& root, const fs::path& deployment) {
  const Ed25519KeyPair key = test::test_key(7);  // the key make_runtime signs with
  const formats::TrustedPublisher trusted{formats::publisher_key_id(key.public_key), key.public_key};
  auto verified = store::verify_deployment(root, deployment, {trusted});
  if (!verified) {
    std::fprintf(stderr, "verification failed: %s\n", verified.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--verify") return verify(argv[2], argv[3]);

  test::TempDir tmp;
  test::StoreBuilder store(tmp / "store");
  const auto runtime = test::make_runtime(test::syscall_payload(kFiles));
  const fs::path deployment = store.deploy(runtime);
  const fs::path summary = tmp / "strace.txt";

  const long calls =
      test::count_calls_of_self({"--verify", store.root().native(), deployment.native()}, summary);
  if (calls == -test::kSyscallsSkipped) return test::kSyscallsSkipped;
  if (calls < 0) return 1;
  std::printf("%s", test::read_file(summary).c_str());
  const double per_file = static_cast<double>(calls) / kFiles;
  std::printf("verifying a deployment of %zu files: %ld system calls, %.2f a file (at most %.0f)\n", kFiles, calls,
              per_file, kCallsPerFile);
  return per_file <= kCallsPerFile ? 0 : 1;
}
