// Counts, with `strace -f -c`, the system calls of publishing a runtime of 2,000 files into a new
// store, and holds them to at most 12 a file (process start-up included): a new object is copied
// once, straight into the tree it is published with, and no file is looked at twice by one check.
// Exits 77 (skipped) where strace is missing or cannot trace.
//
//   qor_publish_syscalls                   builds the source, counts, judges
//   qor_publish_syscalls --publish DIR     the publication alone (what strace runs)
#include <cstdio>
#include <string>
#include <vector>

#include "store/publication.hpp"
#include "store/store_fixture.hpp"
#include "syscalls/strace_calls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor;

constexpr std::size_t kFiles = 2000;
constexpr double kCallsPerFile = 12;

// The publication of DIR/source (the runtime made again from the same payload) into DIR/store.
int publish(const fs::path& dir) {
  auto runtime = test::make_runtime(test::syscall_payload(kFiles));
  const formats::AuthenticatedManifest authenticated = runtime.authenticated();
  auto published = store::publish_runtime(dir / "store", {authenticated, kFiles, dir / "source"});
  if (!published) {
    std::fprintf(stderr, "publication failed: %s\n", published.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--publish") return publish(argv[2]);

  test::TempDir tmp;
  (void)test::with_source(test::make_runtime(test::syscall_payload(kFiles)), tmp / "source");
  const fs::path summary = tmp / "strace.txt";
  const long calls = test::count_calls_of_self({"--publish", tmp.path().native()}, summary);
  if (calls == -test::kSyscallsSkipped) return test::kSyscallsSkipped;
  if (calls < 0) return 1;
  std::printf("%s", test::read_file(summary).c_str());
  const double per_file = static_cast<double>(calls) / kFiles;
  std::printf("publishing a runtime of %zu files: %ld system calls, %.2f a file (at most %.0f)\n", kFiles, calls,
              per_file, kCallsPerFile);
  return per_file <= kCallsPerFile ? 0 : 1;
}
