#pragma once
// The store-changing operations on an installed deployment, each under the install lock and each
// starting with recovery of whatever an earlier crash left in runtime-staging.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/runtime/armored.hpp"
#include "store/deployment_verify.hpp"
#include "store/discovery.hpp"
#include "store/store_error.hpp"

namespace qor::store {

struct RepairOutcome {
  VerifiedDeployment deployment;
  bool repaired = false;

  std::string_view disposition() const { return repaired ? "repaired" : "alreadyHealthy"; }
};

struct UninstallOutcome {
  std::filesystem::path deployment_path;
  std::string manifest_sha256;
  std::uint64_t retained_objects = 0;  // the removed runtime's file records; their objects stay
};

// Rebuilds a damaged deployment from its signed receipt and the content objects; an intact one
// is left as it is.
Result<RepairOutcome> repair_deployment(const std::filesystem::path& store_root,
                                        const std::filesystem::path& deployment,
                                        const std::vector<formats::TrustedPublisher>& trusted);

// Removes a verified deployment; its content objects stay for garbage collection.
Result<UninstallOutcome> uninstall_deployment(const std::filesystem::path& store_root,
                                              const std::filesystem::path& deployment,
                                              const std::vector<formats::TrustedPublisher>& trusted);

// Finishes committed transactions, undoes uncommitted ones and removes the leftovers of install
// staging and retired transactions; other names in runtime-staging are left alone. Called with
// the install lock held. The first failure stops recovery.
Status recover_lifecycle_transactions(const std::filesystem::path& store_root);

// The recovery a run makes before it looks at the store it is about to change, so that its own
// checks meet the state before or after an interrupted change, never one in between. The install
// lock is taken only when runtime-staging holds something to recover; a store that does not exist
// yet is neither made nor refused here.
Status recover_before_store_change(const std::filesystem::path& store_root);

// What a listing, which changes nothing, reports of runtime-staging: one issue per transaction
// that still holds a runtime's deployment as its backup (recovery will put it back) and per
// transaction recovery cannot settle (its refusal). Settled and harmless leftovers are not named.
std::vector<DiscoveryIssue> find_interrupted_transactions(const std::filesystem::path& store_root);

}  // namespace qor::store
