#pragma once
// The two registry operations that take something away: rollback, which commits the selection of
// the generation before the latest one as a new generation, and the uninstall check, which removes
// an installed runtime only when nothing the registry knows of still needs it.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "store/activation.hpp"
#include "store/catalog.hpp"
#include "store/lifecycle.hpp"
#include "store/registry_error.hpp"

namespace qor::store {

// Commits the previous generation's selection again (the synthetic empty one when only one
// generation exists); no health gate runs. The caller holds the registry lock.
Result<ActivationOutcome> commit_immediate_rollback(const RegistryScope& scope, const VerifiedCatalog& catalog);

// commit_immediate_rollback inside its own registry lock scope.
Result<ActivationOutcome> rollback_registry(const std::filesystem::path& store_root,
                                            const VerifiedCatalog& catalog);

// Capabilities an uninstall must leave with at least one installed provider.
struct ProtectedCapabilities {
  std::set<CapabilityKey> capabilities;
  bool protect_rollback_target = true;  // the runtime manager clears it when rollback loss is allowed
};

// Each id and version a registry identifier ("invalid protected capability ID: {value}",
// "invalid protected capability version: {value}"), no pair twice
// ("duplicate protected capability {id}@{version}").
Result<ProtectedCapabilities> parse_protected_capabilities(const std::vector<formats::Capability>& requested);

// Removes the installed runtime with this manifest digest through the store's uninstall
// transaction, unless the catalog is incomplete or the runtime is still needed: selected now, the
// immediate rollback target (while protected), or the sole provider of a protected capability or
// of one another installed runtime depends on. registry.lock is held throughout, the store's
// install.lock inside it.
Result<UninstallOutcome> check_uninstall_allowed(const std::filesystem::path& store_root,
                                                 const VerifiedCatalog& catalog,
                                                 const std::string& manifest_sha256,
                                                 const std::vector<formats::TrustedPublisher>& trusted,
                                                 const ProtectedCapabilities& options);

}  // namespace qor::store
