#pragma once
// Installing a reviewed LoRA package. The command takes the review by its token, checks the
// licence acceptance and the package again (the file stays where the user chose it and may change
// at any time), asks the engine which installed image models the LoRA fits, then takes the
// operation coordinator and the engine's maintenance lease and runs the install worker. The worker
// inspects the package once more, chooses between a fresh install, a repair in place of a damaged
// installation of the same signed manifest and a recovery install that completes an interrupted
// repair, fills a staging folder and publishes it. The lease and the coordinator are given back on
// every path once taken.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/loras/lora_review.hpp"
#include "app/loras/lora_transactions.hpp"
#include "app/loras/managed_entries.hpp"
#include "app/models/maintenance_lease.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_receipt.hpp"

namespace qor::app::loras {

// The extension (without its dot) is "qorlora" in any letter case.
bool is_lora_package_extension(std::string_view extension);

struct LoraInstallServices {
  std::filesystem::path managed_root;  // the layout's managed-loras folder
  models::MaintenanceLink maintenance;  // the coordinator, and the engine for the model list too
  LoraPackageReviewStore* reviews = nullptr;
  FreeSpaceProbe free_space = lora_root_free_space;
};

struct InstallLoraRequest {
  std::string review_token;
  bool license_acknowledged = false;
  bool delete_package_after_install = false;
  std::optional<std::string> recovery_installation_id;
};

// What the install worker is given, all taken from the review and the command's checks.
struct LoraInstallJob {
  std::filesystem::path package_path;
  std::string lora_id;
  std::string publisher_key_id;
  std::string manifest_sha256;                 // lowercase
  std::vector<std::string> compatible_model_ids;
  std::string package_file_name;
  std::optional<std::string> recovery_installation_id;
  formats::TrustedPublisherSet trusted;
  ReviewedFileIdentity reviewed_identity;
  bool delete_package_after_install = false;
};

// The install result (keys sorted): compatibleModelIds, dormant, files, installationId,
// installedBytes, loraId, name, ok, packageDeleteWarning, packageDeleted, packageFileName,
// publisherKeyId, recovered, repaired, validated, version; maintenanceWarning when the engine
// could not end its lease. The review is forgotten after a success only. Worker failures that
// would show a private path or a working entry name are replaced by one safe sentence.
Result<json::Value> install_lora_bundle(const LoraInstallServices& services, const InstallLoraRequest& request);

// The worker, on a blocking thread: the install result without maintenanceWarning.
Result<json::Value> install_lora_package_worker(const LoraInstallJob& job, const std::filesystem::path& managed_root,
                                                const FreeSpaceProbe& free_space = lora_root_free_space);

// Creates the staging folder, fills it (payload, receipt, acceptance), restricts it, verifies it
// and publishes it. The staging folder is closed on failure; the caller removes it.
Result<formats::ReceiptManifest> install_verified_lora_package(const ManagedLoraRoot& root,
                                                               std::string_view staging_name,
                                                               const std::filesystem::path& package_path,
                                                               const InspectedLoraPackage& package,
                                                               std::string_view installation_id, bool repair,
                                                               bool recovery);

}  // namespace qor::app::loras
