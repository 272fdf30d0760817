#pragma once
// The verified catalog: the registry's picture of what one store holds, rebuilt from the signed
// receipts of its deployments for every operation and never stored. What was found but not
// admitted stays beside the entries as an issue.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "store/host_identity.hpp"
#include "store/registry_error.hpp"
#include "store/registry_snapshot.hpp"

namespace qor::store {

struct CatalogEntry {
  std::string runtime_id;
  std::string runtime_version;
  std::string manifest_sha256;
  formats::RuntimeManifest manifest;
  std::filesystem::path deployment_path;

  // "{runtimeId}@{runtimeVersion}"
  std::string shown() const { return runtime_id + "@" + runtime_version; }
};

struct CatalogIssue {
  std::filesystem::path path;
  std::string message;
  bool operator==(const CatalogIssue&) const = default;
};

struct VerifiedCatalog {
  HostIdentity host;
  std::filesystem::path root;                   // the store root as the caller gave it
  std::map<std::string, CatalogEntry> entries;  // by manifest SHA-256
  std::vector<CatalogIssue> issues;             // sorted by path
  bool complete = false;                        // discovery reported no issue
};

// Discovers the store's deployments and admits each verified one that fits the host. Only a
// failure of discovery as a whole is an error (the store kind).
Result<VerifiedCatalog> rebuild_verified_catalog(HostIdentity host, const std::filesystem::path& store_root,
                                                 const std::vector<formats::TrustedPublisher>& trusted);

// The entry whose key is exactly this text, or nullptr.
const CatalogEntry* catalog_entry_for_manifest(const VerifiedCatalog& catalog, std::string_view manifest_sha256);

// Whether the entry's manifest provides exactly this id and version.
bool provides_capability(const CatalogEntry& entry, const CapabilityKey& capability);

// Every entry that provides exactly this id and version, in key order.
std::vector<const CatalogEntry*> providers_of_capability(const VerifiedCatalog& catalog, const CapabilityKey& capability);

// Whether the runtime can run on the host: OS, CPU, accelerator, device family, Python ABI, in
// that order; the first mismatch is an incompatible-target error.
Status check_runtime_compatibility(const HostIdentity& host, const formats::RuntimeManifest& manifest);

// The catalog must have been built for the registry's store root, compared component by component.
Status check_catalog_root(const std::filesystem::path& store_root, const VerifiedCatalog& catalog);

}  // namespace qor::store
