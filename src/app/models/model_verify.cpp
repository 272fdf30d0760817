/*
 * Checks the files of an installed model and reports what the verified manifest says.
 * verify_managed_model finds the folder by id, and verify_installed_model_files runs the inventory
 * and then, where it applies, the hardlink check. The first step that fails ends the command with
 * its error.
 */
#include "app/models/model_verify.hpp"

#include "app/models/installed_inventory.hpp"
#include "app/models/managed_model_lookup.hpp"
#include "formats/model/model_manifest.hpp"

namespace qor::app::models {

namespace mb = formats::model_bundle;

Result<mb::Manifest> verify_installed_model_files(const std::filesystem::path& folder,
                                                  const HardlinkCheckSettings& publisher) {
  QOR_TRY(mb::Manifest manifest, verify_installed_inventory(folder));
  // Packages for a CPU runtime skip the hardlink check, so for them the inventory alone decides.
  if (!mb::is_cpu_model_runtime(manifest.runtime.id)) QOR_CHECK(check_package_hardlinks(folder, publisher));
  return manifest;
}

Result<json::Value> verify_managed_model(const platform::Layout& layout, const HardlinkCheckSettings& publisher,
                                         std::string_view model_id) {
  // Uses the lookup that wants a signed receipt, so a legacy unsigned package that can be
  // uninstalled does not pass verification.
  QOR_TRY(InstalledModel found, find_managed_model(layout, model_id));
  // What the lookup read is superseded by the manifest the full verification returns.
  QOR_TRY(mb::Manifest manifest, verify_installed_model_files(found.folder, publisher));
  json::Object out;
  out.push_back("files", static_cast<std::uint64_t>(manifest.files.size()));
  out.push_back("installedBytes", manifest.installed_bytes);
  out.push_back("name", manifest.name);
  out.push_back("ok", true);
  out.push_back("packageId", manifest.package_id);
  out.push_back("version", manifest.package_version);
  return json::Value(std::move(out));
}

}  // namespace qor::app::models
