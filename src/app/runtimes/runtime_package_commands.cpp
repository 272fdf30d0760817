/*
 * Turns a chosen package file into a pending review, and that review into an installation. Picking
 * has the manager inspect the file, stores its path and manifest hash, and returns the inspection
 * with a token; installing exchanges the token for that stored pair and sends both back to the
 * manager. Each command acquires its maintenance grant first and keeps the grant object until it
 * returns.
 */
#include "app/runtimes/runtime_package_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "app/engine/engine_documents.hpp"
#include "core/exception_text.hpp"
#include "core/text.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;

// The dialog, run on the command's worker; its own failure is reported as the picker's.
Result<std::optional<fs::path>> choose_package_file(platform::Dialogs& dialogs) {
  platform::FileDialogRequest request;
  request.title = std::string(kPickerTitle);
  request.filters = {{"AI Model Runtime", {"qorruntime"}}};
  return run_catching_failures("The runtime package picker stopped unexpectedly: ",
                               [&] { return dialogs.open_file(request); });
}

}  // namespace

// The grant comes before the dialog, so a refused admission returns its error without asking the
// user for a file. An earlier review stays usable until the new one is stored, so a cancelled
// dialog or a failed inspection does not end it.
Result<json::Value> pick_runtime_package(const RuntimeCommandServices& services, std::string_view operation_id) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(false));
  QOR_TRY(std::optional<fs::path> chosen, choose_package_file(*services.dialogs));
  if (!chosen) return json::Value();
  // The broker request carries the path as JSON text, which holds only UTF-8.
  const std::string& path = chosen->native();
  // Linux file names are arbitrary bytes, so a name holding a lone 0xFF can come out of the
  // dialog.
  if (!is_valid_utf8(path)) {
    return fail("The chosen runtime package path is not valid Unicode text. Rename the file or choose another one.");
  }
  json::Object request;
  request.push_back("type", "inspectPackage");
  request.push_back("packagePath", path);
  QOR_TRY(json::Value review, run_runtime_request(services, operation_id, json::Value(std::move(request)), false));
  json::Object* document = review.if_object();
  if (!document) return fail("The runtime manager returned an invalid inspection result.");
  document->insert_or_assign("publisherChannel", "Development");
  // Looked up after the insertion above and last used before the one below, so neither pointer has
  // to survive a change to the object it points into.
  const json::Value* package = document->find("package");
  const json::Value* manifest_sha256 = package ? package->find("manifestSha256") : nullptr;
  if (!manifest_sha256 || !manifest_sha256->if_string()) {
    return fail("The runtime manager did not return the reviewed package identity.");
  }
  QOR_TRY(std::string token, services.reviews->store_runtime_package_review(*chosen, *manifest_sha256->if_string()));
  document->insert_or_assign("reviewToken", std::move(token));
  return redacted(services, std::move(review));
}

// The review is copied, not consumed, so an installation that fails can be tried again with the
// same token until the review expires or another package is picked.
Result<json::Value> install_runtime_package(const RuntimeCommandServices& services, std::string_view operation_id,
                                            std::string_view review_token) {
  QOR_TRY(shell::RuntimeMaintenanceGrant admission, services.coordinator->acquire_runtime_maintenance(true));
  QOR_CHECK(engine::guard_runtime_change(services.engine));
  QOR_TRY(RuntimePackageReview review, services.reviews->take_runtime_package_review(review_token));
  // Picking only made sure that the hash is a string; its content is checked here, before a
  // request is built from it.
  QOR_CHECK(check_manifest_identity(review.manifest_sha256));
  json::Object request;
  request.push_back("type", "install");
  request.push_back("packagePath", review.package_path.native());
  // The file at the path can be replaced after the inspection, so the reviewed hash travels with
  // it.
  request.push_back("expectedManifestSha256", review.manifest_sha256);
  QOR_TRY(json::Value installed, run_runtime_request(services, operation_id, json::Value(std::move(request)), true));
  // Reached only after a successful installation; every earlier return leaves the review stored.
  services.reviews->discard_runtime_package_review(review_token);
  return redacted(services, std::move(installed));
}

}  // namespace qor::app::runtimes
