/*
 * Takes a reviewed package to a published installation in two layers. install_lora_bundle settles
 * what can be refused without the maintenance lease, packs its findings into a LoraInstallJob and
 * runs the worker with it; the worker opens the package anew and compares it with the job by LoRA
 * id, publisher key and manifest digest. The order in the worker matters: leftovers are swept
 * first, then the installation id is chosen, then the space is checked, and only then is a staging
 * folder created. Failures travel as Result values, and the worker's texts are scrubbed in one
 * place, in the command.
 */
#include "app/loras/lora_install.hpp"

#include <unistd.h>

#include <utility>

#include "app/engine/maintenance_warning.hpp"
#include "app/loras/install_error_scrub.hpp"
#include "app/loras/installation_identity.hpp"
#include "app/loras/installed_loras.hpp"
#include "app/loras/lora_compatibility.hpp"
#include "app/loras/lora_entry_names.hpp"
#include "app/loras/lora_extract.hpp"
#include "app/loras/lora_picker.hpp"
#include "app/loras/lora_publish.hpp"
#include "app/models/reviewed_file.hpp"
#include "app/state/app_data.hpp"
#include "app/studio/lora_library.hpp"
#include "core/exception_text.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/model/model_support.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// The length test fixes the size at 32 bytes; decoding proves that each character is a hex digit,
// in either case.
bool is_hex_identity(std::string_view text) { return text.size() == 64 && hex_decode(text, HexCase::any).has_value(); }

// Asked by the command only. The worker does not ask again: its same_package check ties it to the
// manifest digest already judged here.
bool runtime_supported(const formats::lora_bundle::Manifest& manifest) {
  return formats::model_bundle::is_app_supported_model_package(manifest.runtime.id, manifest.runtime.version);
}

// The same signed package as the one reviewed.
bool same_package(const InspectedLoraPackage& package, std::string_view lora_id, std::string_view publisher_key_id,
                  std::string_view manifest_sha256) {
  // Only the expected digest is lowered, so the one computed from the package has to be lowercase
  // already for the two to match.
  return package.manifest.lora_id == lora_id && package.manifest.publisher_key_id == publisher_key_id &&
         formats::lora_sha256_hex(package) == ascii_lowercase(manifest_sha256);
}

// The keys are pushed in byte order by hand and not sorted afterwards, so a new key must go in at
// its place: "packageDeleteWarning" stands before "packageDeleted" because "W" is a lower byte
// than "d". The LoRA's details come from the manifest the publication returned, not from the job.
json::Value install_result(const LoraInstallJob& job, const std::string& installation_id,
                           const formats::ReceiptManifest& installed, bool repaired, bool recovered,
                           const models::PackageRecycle& recycle) {
  const auto& manifest = installed.manifest;
  json::Array ids;
  for (const std::string& id : job.compatible_model_ids) ids.emplace_back(id);
  json::Object out;
  out.push_back("compatibleModelIds", std::move(ids));
  // True when no installed model fits at present; the worker lets such a LoRA in only if its
  // manifest declares a supported interface.
  out.push_back("dormant", job.compatible_model_ids.empty());
  out.push_back("files", static_cast<std::uint64_t>(manifest.files.size()));
  out.push_back("installationId", installation_id);
  out.push_back("installedBytes", manifest.installed_bytes);
  out.push_back("loraId", manifest.lora_id);
  out.push_back("name", manifest.display_name);
  out.push_back("ok", true);
  out.push_back("packageDeleteWarning", recycle.warning ? json::Value(*recycle.warning) : json::Value(nullptr));
  out.push_back("packageDeleted", recycle.deleted);
  out.push_back("packageFileName",
                installed.package_file_name ? json::Value(*installed.package_file_name) : json::Value(nullptr));
  out.push_back("publisherKeyId", manifest.publisher_key_id);
  out.push_back("recovered", recovered);
  out.push_back("repaired", repaired);
  out.push_back("validated", true);
  out.push_back("version", manifest.lora_version);
  return json::Value(std::move(out));
}

}  // namespace

bool is_lora_package_extension(std::string_view extension) { return ascii_lowercase(extension) == "qorlora"; }

// Each step returns at its first failure, so the publication receives only a folder that passed
// the ones before it. `proved` carries the digests from the extraction to the inspection, and the
// staging handle moves into the publication, so `staging` must not be used after that call.
Result<formats::ReceiptManifest> install_verified_lora_package(const ManagedLoraRoot& root,
                                                               std::string_view staging_name, const fs::path& package_path,
                                                               const InspectedLoraPackage& package,
                                                               std::string_view installation_id, bool repair,
                                                               bool recovery) {
  QOR_TRY(ManagedEntry staging, create_lora_staging_entry(root, staging_name));
  QOR_TRY(formats::ProvedLoraFiles proved, extract_lora_package(package_path, package, staging));
  QOR_CHECK(write_lora_license_acceptance(package, staging));
  QOR_CHECK(state::secure_app_data_dir(staging.path, true));
  // The files just written were hashed as they were written; the published folder is read whole
  // once more before it is made available.
  QOR_CHECK(formats::inspect_installed_lora(staging.path, proved));
  return publish_lora_installation(root, installation_id, staging_name, std::move(staging), repair, recovery);
}

Result<json::Value> install_lora_package_worker(const LoraInstallJob& job, const fs::path& managed_root,
                                                const FreeSpaceProbe& free_space) {
  QOR_TRY(fs::path root_path, prepare_managed_lora_root(managed_root));
  // The extraction proves every payload byte it writes against the manifest checked here.
  QOR_TRY(InspectedLoraPackage package, formats::inspect_lora_package(job.package_path, job.trusted,
                                                                      formats::LoraPayloadCheck::proved_at_extraction));
  // The command made the same comparison, but the file could be replaced between that check and
  // this inspection. From here on the worker reads the package's details from this new manifest.
  if (!same_package(package, job.lora_id, job.publisher_key_id, job.manifest_sha256)) {
    return fail("The LoRA package changed during installation.");
  }
  const auto& manifest = package.manifest;
  if (job.compatible_model_ids.empty() && !declares_supported_lora_interface(manifest)) {
    return fail("The LoRA no longer declares an app-supported model interface.");
  }
  const std::string manifest_sha256 = formats::lora_sha256_hex(package);
  // Repeats the command's check now that the lease is held, and does so before the sweep, so a
  // refused recovery leaves the staging leftovers as they were.
  if (job.recovery_installation_id) {
    QOR_CHECK(check_recovery_entry(job.package_file_name, manifest.lora_id, manifest_sha256,
                                   *job.recovery_installation_id));
  }
  QOR_TRY(ManagedLoraRoot root, managed_lora_storage_path(root_path));
  // Has to run before this install creates its own staging entry, which starts with the same
  // prefix and could be taken for a leftover.
  QOR_CHECK(sweep_lora_staging_entries(root));

  std::string installation_id;
  bool repair = false;
  bool recovery = false;
  // Three outcomes: a requested recovery keeps the given id and sets both flags; a damaged
  // installation of the same manifest keeps its id and sets only `repair`; otherwise the id is new
  // and both flags stay false.
  if (job.recovery_installation_id) {
    installation_id = *job.recovery_installation_id;
    repair = recovery = true;
  } else {
    QOR_TRY(std::optional<ExistingInstallation> existing, find_existing_installation(root_path, manifest_sha256));
    // The message prefers the name the existing installation recorded: if "a.qorlora" was
    // installed and the same package is now offered as "b.qorlora", it says that "a.qorlora" is
    // already installed.
    if (existing && existing->verified) {
      return fail(existing->package_file_name.value_or(job.package_file_name) + " is already installed.");
    }
    if (existing) {
      installation_id = existing->installation_id;
      repair = true;
    } else {
      // The reservation check also supplies the id of the new installation, so there is no id to
      // use unless it succeeds.
      QOR_TRY(installation_id,
              check_install_reservations(root_path, job.package_file_name, manifest.lora_id, manifest_sha256));
    }
  }
  // Repairs are checked for the full size too, because the staging copy is filled before the
  // publication touches the damaged folder.
  QOR_CHECK(check_lora_install_size(root_path, manifest.installed_bytes, free_space));

  // For installation id "abc" and process 4312 the name is the staging prefix followed by
  // "abc-4312".
  const std::string staging_name =
      std::string(kStagingPrefix) + installation_id + "-" + std::to_string(::getpid());
  auto installed =
      install_verified_lora_package(root, staging_name, job.package_path, package, installation_id, repair, recovery);
  // The entry may not exist, as its creation may be what failed. The removal's own result is
  // dropped so that the first error is the one reported; an entry left behind is met by the next
  // install's sweep.
  if (!installed) {
    (void)remove_managed_entry_if_present(root, staging_name);
    return fail("The LoRA was not installed because validation failed: " + installed.error().message);
  }
  // Reached only once the installation is published. A package that cannot be recycled does not
  // fail the install: the result carries the warning instead.
  models::PackageRecycle recycle;
  if (job.delete_package_after_install) {
    recycle = models::recycle_original_package(job.package_path, job.reviewed_identity);
  }
  return install_result(job, installation_id, *installed, repair, recovery, recycle);
}

Result<json::Value> install_lora_bundle(const LoraInstallServices& services, const InstallLoraRequest& request) {
  QOR_TRY(LoraPackageReview review, services.reviews->take_lora_package_review(request.review_token));
  const auto& reviewed = review.package.manifest;
  QOR_CHECK(studio::validate_lora_identity(reviewed.lora_id));
  if (request.recovery_installation_id) QOR_CHECK(studio::validate_lora_identity(*request.recovery_installation_id));
  if (!request.license_acknowledged) return fail("Review and accept the LoRA license before installing.");
  const std::string reviewed_sha256 = formats::lora_sha256_hex(review.package);
  if (!is_hex_identity(reviewed_sha256) || !is_hex_identity(reviewed.publisher_key_id)) {
    return fail("The reviewed LoRA package identity is invalid.");
  }
  const std::string file_name = lora_package_display_name(review.package_path);
  // The extension comes with its dot: "style.QORLORA" gives ".QORLORA", which is cut to "QORLORA"
  // and accepted. A path without an extension gives an empty text and is refused.
  std::string extension = review.package_path.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  if (!is_valid_utf8(extension) || !is_lora_package_extension(extension)) {
    return fail("Select a valid .qorlora package.");
  }
  if (request.recovery_installation_id) {
    QOR_CHECK(check_recovery_entry(file_name, reviewed.lora_id, reviewed_sha256, *request.recovery_installation_id));
  }

  // The set holds just the reviewed publisher's key and serves this inspection and the worker's,
  // so a file signed by another publisher since the review falls outside it.
  const formats::TrustedPublisherSet trusted{reviewed.publisher_key_id};
  QOR_TRY(InspectedLoraPackage preflight,
          run_catching("The LoRA preflight task stopped unexpectedly: ",
                       [&] {
                         // The review read the payload; the install's extraction proves it again.
                         return formats::inspect_lora_package(review.package_path, trusted,
                                                              formats::LoraPayloadCheck::proved_at_extraction);
                       }));
  if (!same_package(preflight, reviewed.lora_id, reviewed.publisher_key_id, reviewed_sha256)) {
    return fail("The LoRA package changed after review. Choose and review it again.");
  }
  if (!runtime_supported(preflight.manifest)) {
    return fail("This app does not include the exact runtime required by this LoRA package.");
  }
  // Read before the lease is taken; the model ids found here are fixed in the job and not looked
  // up again by the worker.
  QOR_TRY(json::Value models, services.maintenance.engine({engine::EngineEndpoint::models, engine::HttpMethod::get,
                                                           std::nullopt, std::nullopt}));
  std::vector<std::string> compatible;
  for (const auto& contract : collect_installed_model_contracts(models, preflight.manifest)) {
    compatible.push_back(contract.model_id);
  }
  if (compatible.empty() && !declares_supported_lora_interface(preflight.manifest)) {
    return fail("This LoRA does not declare an app-supported model interface.");
  }
  // The lease needs an id even when no model fits, so a LoRA "ink" then uses "lora-ink"; otherwise
  // the first compatible model gives its own.
  const std::string lease_model_id = compatible.empty() ? "lora-" + reviewed.lora_id : compatible.front();

  // After this line nothing may return before maintenance.end(), which is why the worker's
  // failures and exceptions are gathered in `outcome` instead of leaving the function.
  QOR_TRY(models::ModelMaintenanceHold maintenance,
          models::begin_model_maintenance(services.maintenance, lease_model_id));
  // Filled by position, so the order must follow the struct's fields: two neighbouring strings
  // swapped would still compile. `compatible` is moved from here.
  const LoraInstallJob job{review.package_path,
                           reviewed.lora_id,
                           reviewed.publisher_key_id,
                           reviewed_sha256,
                           std::move(compatible),
                           file_name,
                           request.recovery_installation_id,
                           trusted,
                           review.file_identity,
                           request.delete_package_after_install};
  Result<json::Value> outcome =
      run_catching("The LoRA installer stopped unexpectedly: ", [&]() -> Result<json::Value> {
        auto installed = install_lora_package_worker(job, services.managed_root, services.free_space);
        if (!installed) return fail(scrub_lora_install_error(installed.error().message, services.managed_root));
        return installed;
      });
  // The release status is merged into the outcome, not returned by itself, so a lease that fails
  // to end cannot hide that the LoRA was installed.
  Status released = maintenance.end();
  if (outcome) services.reviews->forget_lora_package_review(request.review_token);
  return engine::merge_maintenance_warning(std::move(outcome), released, "The LoRA installation completed");
}

}  // namespace qor::app::loras
