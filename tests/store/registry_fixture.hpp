#pragma once
// Registry tests: the golden manifest's host, catalogs made by hand for planning, signed runtimes
// deployed into real stores, and what the journal folder holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/registry.hpp"
#include "lifecycle_fixture.hpp"
#include "store/publication.hpp"
#include "store/registry_journal.hpp"
#include "store_fixture.hpp"

namespace qor::test {

// The host the golden manifest is built for.
inline store::HostIdentity golden_host() {
  return *store::HostIdentity::from_target("windows", "arm64", {"qualcomm-qnn"}, "snapdragon-x2", {"cp312-win_arm64"});
}

inline store::HostIdentityRecord golden_target() { return golden_host().record(); }

inline std::vector<formats::Capability> caps(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<formats::Capability> out;
  for (auto& [id, version] : pairs) out.push_back({id, version});
  return out;
}

// A digest that names one runtime of a hand-made catalog.
inline std::string digest(char c) { return std::string(64, c); }

// A runtime known only by its catalog entry: enough for planning, nothing on disk.
inline store::CatalogEntry entry(const std::string& sha, const std::string& id, std::vector<formats::Capability> provides,
                                 std::vector<formats::Capability> dependencies = {}) {
  formats::RuntimeManifest m = golden_manifest();
  m.runtime_id = id;
  m.provides = std::move(provides);
  m.dependencies = std::move(dependencies);
  return {id, m.runtime_version, sha, std::move(m), fs::path("/nowhere") / id};
}

inline store::VerifiedCatalog catalog_of(const fs::path& root, std::vector<store::CatalogEntry> entries) {
  store::VerifiedCatalog catalog;
  catalog.host = golden_host();
  catalog.root = root;
  catalog.complete = true;
  for (auto& e : entries) {
    std::string key = e.manifest_sha256;
    catalog.entries.emplace(std::move(key), std::move(e));
  }
  return catalog;
}

inline store::SelectionMap selections(std::vector<std::pair<store::CapabilityKey, std::string>> pairs) {
  return {pairs.begin(), pairs.end()};
}

// Capability -> digest of what a resolved selection pairs.
inline store::SelectionMap selected(const store::ResolvedSelections& resolved) {
  store::SelectionMap out;
  for (const auto& [key, entry] : resolved.selections) out.emplace(key, entry->manifest_sha256);
  return out;
}

// A health gate that accepts and remembers every plan it was shown.
struct RecordingGate {
  std::vector<std::vector<store::PlannedRuntime>> calls;
  store::ActivationHealthGate gate() {
    return [this](const std::vector<store::PlannedRuntime>& plan, const store::VerifiedCatalog&) -> Status {
      calls.push_back(plan);
      return {};
    };
  }
};

inline store::ActivationHealthGate accept_all() {
  return [](const std::vector<store::PlannedRuntime>&, const store::VerifiedCatalog&) -> Status { return {}; };
}

inline store::AllowlistFilter allow_all() {
  return [](const formats::RuntimeManifest&) { return true; };
}

inline fs::path commits_of(const fs::path& store_root) { return store_root / "runtime-store/registry/commits"; }

// The names in the journal folder.
inline std::set<std::string> journal_names(const fs::path& store_root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(commits_of(store_root), ec); !ec && it != fs::directory_iterator(); ++it) {
    names.insert(it->path().filename().native());
  }
  return names;
}

// The journal as the registry reads it, inside a lock scope.
inline Result<store::RegistryJournal> load_journal(const fs::path& store_root,
                                                   const store::HostIdentityRecord& host = golden_target()) {
  QOR_TRY(store::RegistryScope scope, store::lock_registry(store_root));
  return store::load_registry_journal(scope.dirs.commits, host);
}

// Commits a snapshot inside a lock scope.
inline Status commit(const fs::path& store_root, const store::Snapshot& snapshot) {
  QOR_TRY(store::RegistryScope scope, store::lock_registry(store_root));
  return store::write_registry_commit(scope.dirs.commits, snapshot);
}

// The catalog of a real store, rebuilt as the runtime manager does.
inline store::VerifiedCatalog rebuilt_catalog(const fs::path& store_root, const std::vector<formats::TrustedPublisher>& trusted) {
  auto catalog = store::rebuild_verified_catalog(golden_host(), store_root, trusted);
  EXPECT_TRUE(catalog) << catalog.error().message;
  return catalog ? *catalog : store::VerifiedCatalog{};
}

}  // namespace qor::test
