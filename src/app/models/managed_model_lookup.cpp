/*
 * Resolves a model id to its package folder and manifest, and refuses an id, folder and receipt
 * that do not fit together. Both public lookups run find_model and differ only in the receipt
 * reader they pass, so verification and removal share the same path checks.
 */
#include "app/models/managed_model_lookup.hpp"

#include <functional>
#include <string>
#include <system_error>

#include "app/models/install_space.hpp"
#include "app/models/installed_copy.hpp"
#include "app/models/maintenance_lease.hpp"
#include "formats/model/model_receipt.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
namespace mb = formats::model_bundle;

using ReceiptReader = std::function<Result<mb::Manifest>(const fs::path& folder)>;

Result<InstalledModel> find_model(const platform::Layout& layout, std::string_view model_id,
                                  const ReceiptReader& read_receipt) {
  // Has to come before the id is joined to a path: with only letters, digits, "_" and "-" it can
  // hold no separator and no "..", so the folder stays directly under managed_models_dir.
  if (!is_valid_model_id(model_id)) return fail(std::string(kInvalidModelId));
  QOR_CHECK(model_storage_roots(layout));
  fs::path folder = layout.managed_models_dir / std::string(model_id);
  std::error_code ec;
  // This test follows links, so a link to a folder passes it and is refused by the redirected()
  // check below.
  if (!fs::is_directory(folder, ec)) return fail(std::string(kManagedModelMissing));
  // The id is one name inside a root just checked to be a plain folder: only the last step can
  // still lead elsewhere.
  auto own = platform::stat_path(folder);
  if (!own) return fail(own.error().message);
  if (own->redirected() || !own->is_directory()) return fail(std::string(kManagedModelMissing));
  QOR_TRY(mb::Manifest manifest, read_receipt(folder));
  // Catches a folder that holds another package's receipt: folder "b" with a receipt for "a" fails
  // here.
  if (manifest.package_id != model_id) return fail(std::string(kReceiptOfAnotherModel));
  return InstalledModel{std::move(folder), std::move(manifest)};
}

}  // namespace

Result<InstalledModel> find_managed_model(const platform::Layout& layout, std::string_view model_id) {
  return find_model(layout, model_id, installed_model_manifest);
}

Result<InstalledModel> find_managed_model_for_removal(const platform::Layout& layout, std::string_view model_id) {
  return find_model(layout, model_id, mb::read_model_receipt_manifest);
}

}  // namespace qor::app::models
