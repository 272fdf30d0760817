// Verifying an installed runtime deployment against sha256sum over the same files.
//
//   build/bench/bench_store_verify [MiB of payload, default 1024] [files, default 2000] [folder, default $TMPDIR]
//
// Builds a store with one deployment of that many distinct files (hard links to content objects,
// signed receipts), then times verify_deployment (receipt signature, identity path, file walk,
// every object hashed on up to 4 workers, every link checked) and `sha256sum` over the deployed
// files, both with a warm page cache; the best of three runs each. Goal: verification no slower
// than sha256sum on one core.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/sha256.hpp"
#include "platform/cpu_count.hpp"
#include "store/deployment_files.hpp"
#include "store/deployment_verify.hpp"
#include "store/store_fixture.hpp"

namespace fs = std::filesystem;
using namespace qor;

namespace {

using bench::best_of_three;
using bench::die;

// Writes a read-only object of random bytes and returns its record.
formats::FileRecord write_object(const fs::path& objects, std::string path, std::size_t bytes, bool executable,
                                 std::mt19937_64& rng) {
  const std::string content = bench::random_content(bytes, rng);
  std::string sha = test::sha256_hex(content);
  fs::path object = objects / (executable ? "executable" : "data") / sha;
  test::write_bytes(object, content, fs::perms(0444));
  return {std::move(path), bytes, sha, executable};
}

}  // namespace

int main(int argc, char** argv) {
  const auto [mib, count, base] = bench::payload_args(argc, argv);
  fs::path root = base / ("qor-store-bench-" + std::to_string(::getpid()));
  test::StoreBuilder store(root);
  store.make_layout();

  // The licence and the entry point are small; the rest share the payload evenly.
  std::mt19937_64 rng(42);
  std::vector<formats::FileRecord> files;
  files.push_back(write_object(store.objects(), "payload/LICENSE.txt", 4096, false, rng));
  files.push_back(write_object(store.objects(), "payload/python/python.exe", 4096, true, rng));
  const std::size_t each = (mib << 20) / (count - 2);
  char name[64];
  for (std::size_t i = 0; i + 2 < count; ++i) {
    std::snprintf(name, sizeof name, "payload/lib/m%03zu/f%05zu.bin", i / 100, i);
    files.push_back(write_object(store.objects(), name, each, false, rng));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return ascii_lowercase(a.path) < ascii_lowercase(b.path); });
  formats::RuntimeManifest m = test::golden_manifest();
  m.files = files;
  m.installed_bytes = 0;
  for (const auto& f : files) m.installed_bytes += f.size;
  test::FixtureRuntime runtime{test::sign_manifest(m, test::test_key(7)), {}};

  fs::path deployment = store.identity_path(runtime.manifest());
  for (const auto& f : files) {
    fs::path object = store.objects() / (f.executable ? "executable" : "data") / f.sha256;
    fs::create_directories((deployment / f.path).parent_path());
    fs::create_hard_link(object, deployment / f.path);
  }
  test::StoreBuilder::write_receipts(runtime, deployment);

  auto trusted = runtime.trusted();
  auto verify = [&] {
    auto verified = store::verify_deployment(root, deployment, trusted);
    if (!verified) die(verified.error().message());
  };
  std::string sha256sum = "cd '" + deployment.native() + "' && find payload -type f -print0 | xargs -0 sha256sum > /dev/null";
  auto checksum = [&] {
    if (std::system(sha256sum.c_str()) != 0) die("sha256sum failed");
  };
  checksum();  // warms the page cache
  double ours = best_of_three(verify);
  double theirs = best_of_three(checksum);

  auto plan = store::plan_verification_workers(platform::available_parallelism(), count - 1);
  std::printf("deployment: %zu files, %.1f MiB, %zu distinct objects\n", count,
              static_cast<double>(m.installed_bytes) / (1 << 20), count);
  std::printf("verify_deployment: %.3f s (%zu workers)\n", ours, plan.workers);
  std::printf("sha256sum (one core): %.3f s\n", theirs);
  std::printf("ratio: %.2f (goal: at most 1.00)\n", ours / theirs);

  bench::remove_writable(root);
  return ours <= theirs ? 0 : 2;
}
