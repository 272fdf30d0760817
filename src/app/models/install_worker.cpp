/*
 * Installs one reviewed model package and undoes the attempt when it fails. A Worker serves one
 * call: run() confirms the package against the review, derives the paths from the confirmed
 * manifest, refuses names already taken, plans reuse and disk space, and notes what the context
 * archive holds. stage_and_publish() then extracts, publishes and verifies, and a failure there
 * goes through rollback(). That order matters, because rollback() decides what to delete or trash
 * from the fields the earlier steps filled.
 */
#include "app/models/install_worker.hpp"

#include <optional>
#include <set>
#include <vector>

#include "app/models/install_reuse.hpp"
#include "app/models/install_space.hpp"
#include "app/models/installed_inventory.hpp"
#include "app/models/license_acceptance.hpp"
#include "app/models/package_publish.hpp"
#include "app/models/payload_extract.hpp"
#include "app/state/app_data.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt.hpp"
#include "formats/model/model_support.hpp"
#include "platform/desktop/trash.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
namespace mb = formats::model_bundle;

constexpr std::string_view kConfirming = "Confirming Reviewed Package";

// The places one install touches.
struct InstallPlaces {
  fs::path install_folder;
  fs::path staging;
  fs::path legacy;
  fs::path context_archive;
};

// An id of "abc" gives data_root/"model-abc" for the legacy folder and qnn_compiled_dir/"abc" for
// the context archive. The install folder and the archive must be the same paths
// publish_staged_model() builds, or rollback() would look in the wrong place.
InstallPlaces places_of(const platform::Layout& layout, const mb::Manifest& manifest) {
  const std::string& id = manifest.package_id;
  return {state::managed_model_root(layout, manifest.runtime.id) / id,
          state::model_staging_path(layout, id, manifest.runtime.id), layout.data_root / ("model-" + id),
          layout.qnn_compiled_dir / id};
}

// The names in a folder opened without following a link.
Result<std::vector<std::string>> list_folder(const fs::path& folder) {
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) return fail(dir.error().message);
  return platform::list_dir(dir->get());
}

// Keeps references to the job and the services, so both must outlive it. The fields describe a
// single run; a second run() on the same object would start from stale records.
class Worker {
 public:
  Worker(const ModelInstallJob& job, const ModelInstallServices& services) : job_(job), services_(services) {}

  Result<json::Value> run();

 private:
  // The result must be checked, since a failed report ends the step that made it. The base and
  // span pairs join up across the steps: 0+4, 4+10, 14+55, 69+0, then 70+29 = 99, which leaves 100
  // for run() to set at the end.
  Status report(std::string_view phase, std::string_view detail, std::uint64_t done, std::uint64_t total,
                std::uint8_t base, std::uint8_t span) const {
    if (services_.observe) services_.observe(phase);
    return report_model_install_progress(job_.handle, phase, detail, done, total, base, span);
  }
  mb::InstallProgress reporter(std::string_view phase, std::string_view detail, std::uint8_t base,
                               std::uint8_t span) const {
    // The callback holds this Worker's pointer and views of both texts, so it must not outlive
    // them. The callers pass string literals.
    return [this, phase, detail, base, span](std::uint64_t done, std::uint64_t total) {
      return report(phase, detail, done, total, base, span);
    };
  }

  Result<mb::InspectedModelPackage> confirm_review();
  Status check_places(const mb::Manifest& manifest);
  Status snapshot_context_archive();
  Status stage_and_publish(const mb::InspectedModelPackage& package);
  std::string rollback(const std::string& name, const std::string& error);

  const ModelInstallJob& job_;
  const ModelInstallServices& services_;
  InstallPlaces places_;
  // Set only when a real directory stands at the old location; while empty, no older folder is
  // offered for reuse.
  std::optional<fs::path> legacy_;
  // Unset means no archive existed before publication; an empty set means the archive existed with
  // nothing in it. rollback() treats the two differently.
  std::optional<std::set<std::string>> archive_snapshot_;
  // The staging folder as created, and whether this run's publication moved it into place.
  std::optional<platform::FileId> staged_;
  bool published_ = false;
  std::uint64_t files_ = 0;
  std::uint64_t installed_bytes_ = 0;
};

Result<mb::InspectedModelPackage> Worker::confirm_review() {
  QOR_CHECK(report(kConfirming, "Rechecking the signed manifest and package structure", 0, 1, 0, 4));
  QOR_TRY(std::string key_id, formats::parse_hex_key(job_.review.manifest.publisher_key_id));
  // The set holds just the review's own publisher key, so the package is inspected against that
  // one publisher.
  QOR_TRY(mb::InspectedModelPackage package, mb::inspect_model_package(job_.package_path, mb::TrustedPublisherSet{key_id}));
  if (package.package_kind() == "video") return fail("Video model packages cannot be installed in this hardware release.");
  QOR_CHECK(report(kConfirming, "The signed package still matches the review", 1, 1, 0, 4));

  const mb::Manifest& manifest = package.manifest;
  if (mb::is_app_supported_model_package(manifest.runtime.id, manifest.runtime.version)) {
    // The review offers no install for a package that fails the qualification gate; the worker
    // holds the same line rather than trusting the page.
    QOR_CHECK(mb::check_zimage_qairt249_qualification(manifest));
  } else if (!mb::is_utility_or_control_kind(package.package_kind())) {
    QOR_CHECK(mb::check_package_app_support(manifest));
  }

  if (manifest.publisher_key_id != key_id) return fail("The confirmed publisher does not match this package.");
  // Both the manifest digest and the parsed manifest must equal the review's, so a file swapped at
  // the same path is refused before staging begins.
  if (package.manifest_sha256() != job_.review.manifest_sha256() || package.manifest != job_.review.manifest) {
    return fail("The selected package changed after review. Choose it again and recheck its publisher and license.");
  }
  if (manifest.package_id != job_.reviewed_package_id) {
    return fail("The selected package identity changed after review. Choose it again.");
  }
  return package;
}

Status Worker::check_places(const mb::Manifest& manifest) {
  // Anything at these names counts, a dangling link included.
  if (platform::stat_path(places_.install_folder)) {
    return fail(manifest.name + " is already installed. This version will not overwrite it.");
  }
  // This refusal is also what lets rollback() delete the staging folder outright: the name was
  // free at this point, so a folder found there later is not a leftover of an earlier run.
  if (platform::stat_path(places_.staging)) {
    return fail("An unfinished installation is present at " + places_.staging.string() +
                ". No installed model was replaced.");
  }
  QOR_CHECK(model_storage_roots(services_.layout));
  auto legacy = platform::stat_path(places_.legacy);
  // Not found is an ordinary case and leaves legacy_ empty. Any other stat failure stops the
  // install, since the state of the folder is then unknown.
  if (!legacy) {
    if (!legacy.error().not_found()) {
      return fail("Could not inspect the legacy model directory " + places_.legacy.string() + ": " +
                  legacy.error().message);
    }
  } else if (!legacy->is_directory() || legacy->redirected()) {
    return fail("The legacy model directory is redirected or unsafe: " + places_.legacy.string());
  } else {
    legacy_ = places_.legacy;
  }
  return {};
}

Status Worker::snapshot_context_archive() {
  const fs::path& archive = places_.context_archive;
  auto info = platform::stat_path(archive);
  if (!info) {
    // Leaves the snapshot unset, which tells rollback() that whatever stands at this path later is
    // new.
    if (info.error().not_found()) return {};
    return fail("Could not inspect the context archive " + archive.string() + ": " + info.error().message);
  }
  if (!info->is_directory() || info->redirected()) {
    return fail("The context archive is redirected or unsafe: " + archive.string());
  }
  QOR_TRY(std::vector<std::string> names, list_folder(archive));
  archive_snapshot_.emplace(names.begin(), names.end());
  return {};
}

Status Worker::stage_and_publish(const mb::InspectedModelPackage& package) {
  const mb::Manifest& manifest = package.manifest;
  QOR_CHECK(extract_verified_payload(job_.package_path, package, places_.staging, legacy_,
                                     reporter("Installing Files", "Pass 1 of 2: copying and verifying every package byte",
                                              14, 55)));
  // The identity is taken while the folder still has its staging name; after the rename it is how
  // the same folder is recognised under the install name.
  if (auto staged = platform::stat_path(places_.staging)) staged_ = staged->id;
  QOR_CHECK(report("Publishing Model", "Writing signed ownership and license records", 1, 1, 69, 0));
  // The receipt and the acceptance go in before publication, so the folder already carries both
  // when it appears under the install name, and the validation below can verify the receipt.
  QOR_CHECK(mb::stage_model_install(places_.staging, package));
  QOR_CHECK(write_model_license_acceptance(places_.staging, manifest));
  // A cancel seen here comes before publication: published_ is still false, so rollback() deletes
  // the staging folder and leaves the install name alone.
  QOR_CHECK(check_model_install_cancelled(job_.handle));

  auto published = publish_staged_model(services_.layout, places_.staging, manifest.package_id, manifest.runtime.id);
  // A publication that failed after its rename (a flush of the folders) still put this run's
  // folder in place: what stands at the install name now is ours only when it is the staged one.
  auto at_install = platform::stat_path(places_.install_folder);
  // If the rename succeeds and a later flush fails, published has no value but the ids match, so
  // rollback() still trashes the folder. If the ids differ, the folder belongs to something else
  // and stays. This must be set before the return below, because rollback() reads it.
  published_ = published.has_value() || (staged_ && at_install && at_install->id == *staged_);
  if (!published) return fail(std::move(published).error());

  QOR_TRY(mb::Manifest verified,
          verify_installed_inventory(*published, reporter("Final Validation",
                                                          "Pass 2 of 2: checking the installed copy before making it "
                                                          "available",
                                                          70, 29)));
  files_ = verified.files.size();
  installed_bytes_ = 0;
  // The sum cannot wrap: verify_installed_inventory() has already refused a manifest whose sizes
  // overflow 64 bits.
  for (const auto& file : verified.files) installed_bytes_ += file.size;
  // Packages that run on the processor carry no QNN context files, so no links to check.
  if (!mb::is_cpu_model_runtime(manifest.runtime.id)) {
    // An unset service fails the install rather than skipping the check. The model is already
    // published here, so rollback() moves it to the Trash.
    if (!services_.check_hardlinks) return fail("The package hardlink check is not available.");
    QOR_CHECK(services_.check_hardlinks(*published));
  }
  return {};
}

// Turns the cause into the final message while cleaning up. A failed move adds a warning and the
// remaining steps still run, so the original error stays first in the text.
std::string Worker::rollback(const std::string& name, const std::string& error) {
  std::vector<std::string> warnings;
  if (platform::stat_path(places_.staging)) (void)platform::remove_tree(places_.staging);
  const fs::path& trash = services_.layout.home_trash;
  if (published_) {
    if (auto moved = platform::move_to_trash(trash, places_.install_folder); !moved) {
      warnings.push_back("the incomplete model could not be moved to the Recycle Bin: " + moved.error().message);
    }
  }
  const fs::path& archive = places_.context_archive;
  auto info = platform::stat_path(archive);
  // There was no archive before publication, so the whole folder is moved away instead of entry by
  // entry.
  if (!archive_snapshot_) {
    if (info) {
      if (auto moved = platform::move_to_trash(trash, archive); !moved) {
        warnings.push_back("the new context archive could not be moved to the Recycle Bin: " + moved.error().message);
      }
    }
  } else if (info && info->is_directory() && !info->redirected()) {
    auto names = list_folder(archive);
    if (!names) {
      warnings.push_back("the context archive could not be inspected for rollback: " + names.error().message);
    } else {
      for (const std::string& entry : *names) {
        // With a snapshot of {a, b} and a folder now holding a, b and c, only c is moved; entries
        // that were there before stay in place.
        if (archive_snapshot_->contains(entry)) continue;
        if (auto moved = platform::move_to_trash(trash, archive / entry); !moved) {
          warnings.push_back("a new context archive file could not be moved to the Recycle Bin: " +
                             moved.error().message);
        }
      }
    }
  }
  // A cause that is already a sentence keeps its own full stop.
  std::string text = name + " was not installed because validation failed: " + error + (error.ends_with('.') ? "" : ".");
  if (!warnings.empty()) {
    text += " Cleanup needs attention: ";
    for (std::size_t i = 0; i < warnings.size(); ++i) text += (i ? "; " : "") + warnings[i];
    text += ".";
  }
  return text;
}

Result<json::Value> Worker::run() {
  // Checked before the package is opened or any progress is reported.
  if (!job_.license_acknowledged) {
    return fail("Review and accept the model license and incorporated terms before installing.");
  }
  QOR_TRY(mb::InspectedModelPackage package, confirm_review());
  const mb::Manifest& manifest = package.manifest;
  // The paths come from the manifest just confirmed, and the steps from check_places() to
  // rollback() read them, so this has to come first.
  places_ = places_of(services_.layout, manifest);
  QOR_CHECK(check_places(manifest));
  QOR_TRY(std::uint64_t required,
          plan_install_reuse(package, legacy_,
                             reporter("Checking Existing Files", "Identifying safe hardlink reuse and required disk space",
                                      4, 10)));
  QOR_CHECK(model_install_size(services_.layout, required));
  QOR_CHECK(check_model_install_cancelled(job_.handle));
  QOR_CHECK(snapshot_context_archive());

  // Failures above this line return directly, as nothing has been staged or published yet. From
  // here on a failure has to pass through rollback().
  if (auto staged = stage_and_publish(package); !staged) return fail(rollback(manifest.name, staged.error().message));

  PackageRecycle recycle;
  // Runs only once the install has succeeded, so a failed install keeps the user's package. A
  // problem here becomes packageDeleteWarning in the result and does not fail the install.
  if (job_.delete_package_after_install) recycle = recycle_original_package(job_.package_path, job_.reviewed_file_identity);
  // The model is installed and verified: a cancel that arrives now changes nothing, and the last
  // report is no cancellation point.
  if (services_.observe) services_.observe("Complete");
  // If the status cannot be locked, the final text is skipped and the install still counts as
  // successful.
  if (auto status = job_.handle.shared->status.lock()) {
    **status = {"Complete", "The model package is installed and verified", 100};
  }

  json::Object out;
  // True for a package that installed but whose runtime the app does not support, such as a
  // utility or control kind let through by confirm_review().
  out.push_back("dormant", !mb::is_app_supported_model_package(manifest.runtime.id, manifest.runtime.version));
  out.push_back("files", files_);
  out.push_back("installedBytes", installed_bytes_);
  out.push_back("name", manifest.name);
  out.push_back("ok", true);
  out.push_back("packageDeleteWarning", recycle.warning ? json::Value(*recycle.warning) : json::Value(nullptr));
  out.push_back("packageDeleted", recycle.deleted);
  out.push_back("packageId", manifest.package_id);
  out.push_back("packageKind", package.package_kind());
  out.push_back("publisherKeyId", manifest.publisher_key_id);
  out.push_back("validated", true);
  out.push_back("version", manifest.package_version);
  return json::Value(std::move(out));
}

}  // namespace

// The runtime id, not the package kind, picks the publisher. The checks on the target names are
// made by the Worker beforehand, and a failure is returned without any cleanup here.
Result<fs::path> publish_staged_model(const platform::Layout& layout, const fs::path& staging,
                                      std::string_view package_id, std::string_view runtime_id) {
  const fs::path install_folder = state::managed_model_root(layout, runtime_id) / package_id;
  if (mb::is_assistant_package_id(runtime_id)) {
    QOR_CHECK(publish_assistant_package(staging, install_folder));
  } else if (runtime_id == "qor-face-restore" || runtime_id == "qor-image-utility") {
    QOR_CHECK(publish_managed_package(staging, install_folder));
  } else {
    // Only this branch is handed a context archive folder, which is the one
    // snapshot_context_archive() recorded.
    QOR_CHECK(publish_managed_model(staging, install_folder, layout.qnn_compiled_dir / package_id));
  }
  return install_folder;
}

Result<json::Value> install_model_package(const ModelInstallJob& job, const ModelInstallServices& services) {
  return Worker(job, services).run();
}

}  // namespace qor::app::models
