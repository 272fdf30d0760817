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

}  // namespace qor::store
