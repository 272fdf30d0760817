/*
 * Finds installations by walking the names in the managed root and reading what each folder's
 * receipt holds. Both functions start from one scan_root call and use its directory handle and
 * name list for the whole loop, passing over names that break the identity rule and anything that
 * is not a plain folder. They differ on an entry that cannot be examined: the search by digest
 * skips it, while the full listing fails.
 */
#include "app/loras/installed_loras.hpp"

#include "app/loras/managed_handles.hpp"
#include "app/studio/lora_library.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// Working names (".staging-", ".repair-", ...) and names that are not UTF-8 never pass the rule.
bool is_installation_name(const std::string& name) { return studio::validate_lora_identity(name).has_value(); }

}  // namespace

Result<std::optional<ExistingInstallation>> find_existing_installation(const fs::path& root,
                                                                       std::string_view manifest_sha256) {
  auto scan = scan_root(root);
  if (!scan) return fail(scan.error().message);
  for (const std::string& name : scan->names) {
    if (!is_installation_name(name)) continue;
    auto info = platform::describe_at(scan->dir.get(), name);
    if (!info || !info->is_directory() || info->redirected()) continue;
    const fs::path directory = root / name;
    // A folder whose digest cannot be obtained counts as a mismatch, so the search goes on to the
    // next name.
    auto digest = formats::installed_lora_manifest_sha256(directory);
    if (!digest || *digest != manifest_sha256) continue;
    auto receipt = formats::read_installed_lora_receipt_manifest(directory);
    // The matching digest alone decides the result: an unreadable receipt only leaves the file
    // name empty, and a failed inspection only sets verified to false.
    return ExistingInstallation{name, receipt ? receipt->package_file_name : std::nullopt,
                                formats::inspect_installed_lora(directory).has_value()};
  }
  return std::optional<ExistingInstallation>();
}

Result<std::vector<InstalledLoraEntry>> enumerate_installed_loras(const fs::path& root) {
  auto scan = scan_root(root);
  if (!scan) return fail(scan.error().message);
  std::vector<InstalledLoraEntry> entries;
  for (const std::string& name : scan->names) {
    auto info = platform::describe_at(scan->dir.get(), name);
    if (!info) return fail(info.error().message);
    if (!info->is_directory() || info->redirected() || !is_installation_name(name)) continue;
    auto receipt = formats::read_installed_lora_receipt_manifest(root / name);
    if (!receipt) continue;
    entries.push_back({name, std::move(receipt->manifest), std::move(receipt->package_file_name)});
  }
  return entries;
}

}  // namespace qor::app::loras
