/*
 * Builds an in-memory catalog of one store's runtimes and answers questions about it. The rebuild
 * takes the discovered deployments, tests each against the host, and keys those that fit by
 * manifest digest; a deployment that fails either step becomes an issue while the rest go on. The
 * lookups then read the finished map and hand out pointers into it, so the catalog must outlive
 * their results.
 */
#include "store/catalog.hpp"

#include <algorithm>
#include <utility>

#include "store/discovery.hpp"
#include "store/layout.hpp"
#include "store/lifecycle.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

bool same_entry(const CatalogEntry& a, const CatalogEntry& b) {
  return a.runtime_id == b.runtime_id && a.runtime_version == b.runtime_version &&
         a.manifest_sha256 == b.manifest_sha256 && a.manifest == b.manifest &&
         same_path_components(a.deployment_path, b.deployment_path);
}

// Inserts the entry unless its key is taken. The same runtime found twice is dropped quietly;
// another one under the same manifest identity is refused.
Status check_manifest_identity_collision(VerifiedCatalog& catalog, CatalogEntry entry) {
  auto found = catalog.entries.find(entry.manifest_sha256);
  if (found == catalog.entries.end()) {
    // The key is copied first, since the digest it comes from sits inside the entry being moved.
    std::string key = entry.manifest_sha256;
    catalog.entries.emplace(std::move(key), std::move(entry));
    return {};
  }
  // Success here leaves the first entry in place, so the caller records no issue for the
  // duplicate.
  if (same_entry(found->second, entry)) return {};
  return fail("manifest identity collision for " + entry.manifest_sha256);
}

}  // namespace

Result<VerifiedCatalog> rebuild_verified_catalog(HostIdentity host, const fs::path& store_root,
                                                 const std::vector<formats::TrustedPublisher>& trusted) {
  auto discovered = discover_installed_runtimes(store_root, trusted);
  if (!discovered) return fail(registry_store(discovered.error()));
  VerifiedCatalog catalog;
  catalog.host = std::move(host);
  catalog.root = store_root;
  // A runtime that an interrupted change holds aside is named, never dropped without a word: until
  // the next store change puts it back, the catalog is not complete.
  std::vector<DiscoveryIssue> interrupted = find_interrupted_transactions(store_root);
  // Only discovery issues and interrupted changes count here. A store whose sole issue is a
  // runtime built for another OS is still complete, with one entry in issues.
  catalog.complete = discovered->issues.empty() && interrupted.empty();
  for (auto* found : {&discovered->issues, &interrupted}) {
    for (auto& issue : *found) catalog.issues.push_back({std::move(issue.path), std::move(issue.message)});
  }
  for (auto& deployment : discovered->deployments) {
    formats::RuntimeManifest& manifest = deployment.runtime.manifest;
    // The host was moved into the catalog above, so the check must read it from there.
    if (auto compatible = check_runtime_compatibility(catalog.host, manifest); !compatible) {
      catalog.issues.push_back({deployment.path, compatible.error().message});
      continue;
    }
    // Braced initializers run left to right, so the id and version are copied before the manifest
    // is moved out. Don't read manifest after this; deployment.path is copied and still serves the
    // message below.
    CatalogEntry entry{manifest.runtime_id, manifest.runtime_version, deployment.manifest_sha256, std::move(manifest),
                       deployment.path};
    if (auto inserted = check_manifest_identity_collision(catalog, std::move(entry)); !inserted) {
      catalog.issues.push_back({deployment.path, inserted.error().message});
    }
  }
  // Stable, so issues with equal paths keep the order they were added in: discovery, interrupted
  // changes, then compatibility and collisions.
  std::stable_sort(catalog.issues.begin(), catalog.issues.end(),
                   [](const CatalogIssue& a, const CatalogIssue& b) { return a.path.compare(b.path) < 0; });
  return catalog;
}

const CatalogEntry* catalog_entry_for_manifest(const VerifiedCatalog& catalog, std::string_view manifest_sha256) {
  auto found = catalog.entries.find(std::string(manifest_sha256));
  return found == catalog.entries.end() ? nullptr : &found->second;
}

bool provides_capability(const CatalogEntry& entry, const CapabilityKey& capability) {
  for (const auto& provided : entry.manifest.provides) {
    if (provided.id == capability.id && provided.version == capability.version) return true;
  }
  return false;
}

// Several runtimes may provide one capability; the order is by digest, not by version, and
// choosing among them is left to the caller. No provider gives an empty vector.
std::vector<const CatalogEntry*> providers_of_capability(const VerifiedCatalog& catalog,
                                                         const CapabilityKey& capability) {
  std::vector<const CatalogEntry*> providers;
  for (const auto& [sha, entry] : catalog.entries) {
    if (provides_capability(entry, capability)) providers.push_back(&entry);
  }
  return providers;
}

Status check_runtime_compatibility(const HostIdentity& host, const formats::RuntimeManifest& manifest) {
  using Kind = RegistryErrorKind;
  const formats::Target& target = manifest.target;
  if (target.os != host.os) {
    return fail(registry_error(Kind::incompatible_target, "OS " + target.os + " does not match " + host.os));
  }
  if (target.cpu != host.cpu) {
    return fail(registry_error(Kind::incompatible_target, "CPU " + target.cpu + " does not match " + host.cpu));
  }
  // The host offers a set of accelerators and the manifest names one; for device families below it
  // is the reverse, so a manifest with an empty family list fits no host.
  if (!host.accelerators.contains(target.accelerator)) {
    return fail(registry_error(Kind::incompatible_target, "accelerator " + target.accelerator + " is unavailable"));
  }
  if (std::find(target.device_families.begin(), target.device_families.end(), host.device_family) ==
      target.device_families.end()) {
    return fail(registry_error(Kind::incompatible_target, "device family " + host.device_family + " is unsupported"));
  }
  if (!host.python_abis.contains(manifest.python_abi)) {
    return fail(registry_error(Kind::incompatible_target, "Python ABI " + manifest.python_abi + " is unavailable"));
  }
  return {};
}

// Entries carry deployment paths found under the catalog's own root, so using them with another
// store would mix two stores.
Status check_catalog_root(const fs::path& store_root, const VerifiedCatalog& catalog) {
  if (!same_path_components(catalog.root, store_root)) {
    return fail("runtime catalog root " + shown(catalog.root) + " does not match registry root " +
                shown(store_root));
  }
  return {};
}

}  // namespace qor::store
