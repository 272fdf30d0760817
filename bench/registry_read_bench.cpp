// Reading the registry at its bound: every operation loads the whole journal.
//
//   build/bench/bench_registry_read [commits, default 4096] [selections each, default 64] [folder, default $TMPDIR]
//
// Writes that many commit files (each selecting one runtime of a hand-made catalog for every
// capability), then times read_current_registry (lock, every file checked, hashed and decoded,
// the latest snapshot resolved) with a warm page cache; the median of QOR_BENCH_ROUNDS runs (5). Goal: a full
// journal of 4096 commits with 64 selections each read in well under a second.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "store/registry.hpp"
#include "store/registry_journal.hpp"
#include "store/store_fixture.hpp"

namespace fs = std::filesystem;
using namespace qor;

int main(int argc, char** argv) {
  const std::size_t commits = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::size_t per_commit = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  if (commits == 0 || commits > store::kMaxJournalEntries) bench::die("1 to 4096 commits");
  const fs::path root = base / ("qor-registry-bench-" + std::to_string(::getpid()));

  auto host = store::HostIdentity::from_target("windows", "arm64", {"qualcomm-qnn"}, "snapdragon-x2", {"cp312-win_arm64"});
  if (!host) bench::die(host.error().message);
  store::VerifiedCatalog catalog;
  catalog.host = *host;
  catalog.root = root;
  catalog.complete = true;
  formats::RuntimeManifest manifest;
  manifest.runtime_id = "qor-bench";
  manifest.runtime_version = "1.0.0";
  store::SelectionMap selections;
  const std::string sha(64, 'a');
  for (std::size_t i = 0; i < per_commit; ++i) {
    manifest.provides.push_back({"capability-" + std::to_string(i), "1"});
    selections.emplace(store::CapabilityKey{"capability-" + std::to_string(i), "1"}, sha);
  }
  catalog.entries.emplace(sha, store::CatalogEntry{"qor-bench", "1.0.0", sha, manifest, root});

  const fs::path commits_dir = root / "runtime-store/registry/commits";
  fs::create_directories(commits_dir);
  for (std::size_t g = 1; g <= commits; ++g) {
    auto encoded = store::encode_registry_snapshot(store::build_registry_snapshot(g, host->record(), selections));
    if (!encoded) bench::die("cannot encode a snapshot of " + std::to_string(per_commit) + " selections: " +
                             encoded.error().message);
    std::string bytes = std::move(encoded).value();
    test::write_bytes(commits_dir / store::commit_file_name(g, test::sha256_hex(bytes)), bytes, fs::perms(0444));
  }

  std::uint64_t generation = 0;
  const double seconds = bench::median_time(bench::rounds(), [&] {
    auto current = store::read_current_registry(root, catalog);
    if (!current) bench::die(current.error().message);
    generation = current->generation;
  });
  std::printf("read_current_registry: %zu commits x %zu selections, generation %llu: %.3f s\n", commits, per_commit,
              static_cast<unsigned long long>(generation), seconds);
  fs::remove_all(root);
  return 0;
}
