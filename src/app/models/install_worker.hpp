#pragma once
// The worker that turns one reviewed model package into an installed model: it proves the file is
// still the reviewed package, plans hard-link reuse of an older installation, checks the space,
// extracts and verifies every byte into a private staging folder, writes the signed receipt and
// the licence acceptance, publishes the folder by package kind, verifies the published copy once
// more and, for NPU models, its context archive links. A failure after staging began is rolled
// back: the staging folder is deleted, and only what this run published goes to the Trash.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/models/install_status.hpp"
#include "app/models/reviewed_file.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/model/model_package_check.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

struct ModelInstallJob {
  std::filesystem::path package_path;
  // The inspection taken at review time.
  formats::model_bundle::InspectedModelPackage review;
  std::string reviewed_package_id;
  ReviewedFileIdentity reviewed_file_identity;
  ModelInstallHandle handle;
  bool license_acknowledged = false;
  bool delete_package_after_install = false;
};

struct ModelInstallServices {
  platform::Layout layout;
  // The publisher's hardlink check of an installed NPU model folder (check_package_hardlinks).
  std::function<Status(const std::filesystem::path& folder)> check_hardlinks;
  // Told the phase of every progress report before it is applied; unset: nobody watches.
  std::function<void(std::string_view phase)> observe{};
};

// Publishes a staged package by the kind its runtime gives it (assistant, managed package or NPU
// model with its context archive) and returns the install folder.
Result<std::filesystem::path> publish_staged_model(const platform::Layout& layout,
                                                   const std::filesystem::path& staging, std::string_view package_id,
                                                   std::string_view runtime_id);

// Runs one install on this (blocking) thread. The result object: dormant, files, installedBytes,
// name, ok, packageDeleteWarning, packageDeleted, packageId, packageKind, publisherKeyId,
// validated, version.
Result<json::Value> install_model_package(const ModelInstallJob& job, const ModelInstallServices& services);

}  // namespace qor::app::models
