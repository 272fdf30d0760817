// Verifying an installed runtime deployment against hashing the same files with N processes, one
// for each core the benchmark may run on (taskset) and at most the 4 that may hash at once.
//
//   build/bench/bench_store_verify [large] [small] [medium]
//
// For each layout (1 GiB in 64 files; 16,000 files of 16 KiB; 1 GiB in 2,000 files) it builds a
// store with one deployment (hard links to read-only content objects, signed receipts), then times
// verify_deployment (receipt signature, identity path, the walk, every object hashed on every core
// it is given up to 4, every link checked) against N `openssl dgst -sha256` processes sharing the
// files. Goal: at most 1.0x. `sha256sum` (one process) alongside. For 1 GiB in 2,000 files, also
// against one `openssl dgst -sha256` process: on 4 cores or more, within half its time (on fewer,
// shown without a goal). Page cache warm; the median of five interleaved pairs (QOR_BENCH_ROUNDS).
// Exit status 2 when a goal is missed.
#include "bench_util.hpp"
#include "store/deployment_verify.hpp"
#include "store/store_fixture.hpp"

using namespace qor;
using namespace qor::bench;

namespace {

bool run_layout(const Layout& layout) {
  Scratch scratch("verify");
  test::StoreBuilder store(scratch / "store");
  store.make_layout();
  test::FixtureRuntime runtime{write_payload(scratch / "source", layout), {}};
  const auto& files = runtime.manifest().files;
  const fs::path deployment = store.identity_path(runtime.manifest());
  for (const auto& f : files) {
    fs::path object = store.objects() / (f.executable ? "executable" : "data") / f.sha256;
    if (!fs::exists(object)) {
      fs::rename(scratch / "source" / f.path, object);
      fs::permissions(object, fs::perms(0444));
    }
    fs::create_directories((deployment / f.path).parent_path());
    fs::create_hard_link(object, deployment / f.path);
  }
  test::StoreBuilder::write_receipts(runtime, deployment);
  const auto trusted = runtime.trusted();
  const fs::path payload = deployment / "payload";

  const int n = rounds();
  auto verify = [&] {
    auto verified = store::verify_deployment(store.root(), deployment, trusted);
    if (!verified) die(verified.error().message);
  };
  const std::size_t processes = hashing_processes();
  auto [ours, theirs] = median_of_pairs(
      n, verify, [&] { shell(hash_all(payload, "openssl dgst -sha256", files.size(), processes)); }, [] {});
  double user = median_time(n, [&] { shell(hash_all(payload, "sha256sum", files.size())); });
  bool met = report("verify", layout, ours, std::to_string(processes) + " x openssl dgst -sha256", theirs, 1.0,
                    "sha256sum", user);
  if (layout.name.starts_with("2000 x")) {
    auto [workers, one] =
        median_of_pairs(n, verify, [&] { shell(hash_all(payload, "openssl dgst -sha256", files.size())); }, [] {});
    met &= report("verify", layout, workers, "1 x openssl dgst -sha256", one, cores() >= 4 ? 0.5 : 0, "sha256sum",
                  user);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  bool met = true;
  for (const Layout& layout : layouts_from(argc, argv, 1, true)) met &= run_layout(layout);
  return met ? 0 : 2;
}
