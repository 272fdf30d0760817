/*
 * Reads the details of one installed LoRA and removes an installation in steps that a later call
 * can resume. Removal finds the folder under its id or its pending name, notes what it can prove
 * about itself, renames it if needed, retires the runtime cache by manifest digest and deletes the
 * tree last. The identity read at the start feeds both the cache step and the answer, since the
 * folder is gone by the end. Both answers pass through sorted_object, so the order of their pushes
 * does not matter.
 */
#include "app/loras/lora_maintenance.hpp"

#include <algorithm>
#include <utility>

#include "app/loras/installation_identity.hpp"
#include "app/loras/lora_compatibility.hpp"
#include "app/loras/lora_entry_names.hpp"
#include "app/loras/lora_listing.hpp"
#include "app/loras/lora_runtime_cache.hpp"
#include "app/loras/lora_transactions.hpp"
#include "app/loras/managed_entries.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// A cause quoted inside a longer sentence keeps one full stop: the sentence's.
std::string without_full_stop(std::string text) {
  // Drops one stop at most: "disk full." becomes "disk full", and a text without a stop is
  // unchanged.
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// Component by component, so "a//b" and "a/b" are one location and a trailing "/" counts.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Filled before the folder is moved or deleted. The digest can be absent even when
// receipt_verified is true, because it is read by a separate call that can fail by itself.
struct RemovedIdentity {
  bool receipt_verified = false;
  json::Value lora_id;  // null unless verified
  std::string name;
  std::optional<std::string> manifest_sha256;
};

// What the folder proves about itself; a folder that fails proves nothing, and that is no error.
RemovedIdentity identify(const fs::path& folder, std::string_view installation_id) {
  RemovedIdentity out{false, json::Value(nullptr), std::string(installation_id), std::nullopt};
  auto verified = formats::inspect_installed_lora_manifest(folder);
  if (!verified) return out;
  out.receipt_verified = true;
  out.lora_id = verified->lora_id;
  out.name = verified->display_name;
  // A digest failure is swallowed here; the uninstall then skips the cache step and still removes
  // the folder.
  if (auto digest = formats::installed_lora_manifest_sha256(folder)) out.manifest_sha256 = std::move(digest).value();
  return out;
}

}  // namespace

std::optional<std::string> lora_maintenance_key(const formats::lora_bundle::Manifest& manifest) {
  const std::vector<CompatibleModel> candidates = lora_candidates(manifest);
  if (candidates.empty()) return std::nullopt;
  return candidates.front().id;
}

Result<json::Value> installed_lora_details_worker(const fs::path& managed_root, std::string_view installation_id) {
  QOR_TRY(ManagedLora found, find_managed_lora(managed_root, installation_id));
  QOR_TRY(formats::lora_bundle::Manifest manifest, formats::inspect_installed_lora_manifest(found.directory));
  json::Object details;
  details.push_back("files", static_cast<std::uint64_t>(manifest.files.size()));
  details.push_back("installationId", std::string(installation_id));
  details.push_back("installedBytes", manifest.installed_bytes);
  details.push_back("loraId", manifest.lora_id);
  details.push_back("name", manifest.display_name);
  details.push_back("ok", true);
  details.push_back("version", manifest.lora_version);
  return sorted_object(std::move(details));
}

Result<json::Value> uninstall_lora_worker(const fs::path& managed_root, const fs::path& runtime_cache,
                                          std::string_view installation_id) {
  QOR_TRY(fs::path prepared, prepare_managed_lora_root(managed_root));
  QOR_TRY(ManagedLoraRoot root, managed_lora_storage_path(prepared));
  QOR_TRY(UninstallSubject subject, recover_interrupted_uninstall(root, installation_id));
  const RemovedIdentity removed = identify(subject.entry.path, installation_id);

  // Taken before pending_name is filled in below, and needed later to choose between moving the
  // folder back and leaving it isolated.
  const bool fresh = !subject.pending_name.has_value();
  if (fresh) {
    QOR_TRY(std::string pending, uninstall_pending_name(installation_id));
    // The rename precedes the cache and deletion steps, so a stop after it leaves a pending name
    // that the next call picks up.
    QOR_CHECK(move_managed_lora_entry(subject.entry, root, pending));
    subject.pending_name = std::move(pending);
    platform::step_reached("lora-uninstall.isolated");
  }
  const std::string pending = *subject.pending_name;

  if (removed.manifest_sha256) {
    Status retired = retire_lora_runtime_cache(runtime_cache, *removed.manifest_sha256);
    if (!retired) {
      const std::string cause = without_full_stop(retired.error().message);
      if (!fresh) {
        return fail("The LoRA runtime cache could not be retired: " + cause +
                    ". The isolated uninstall remains available to retry.");
      }
      // If this move fails, its own error is returned in place of the cache failure.
      QOR_CHECK(move_managed_lora_entry(subject.entry, root, installation_id));
      return fail("The LoRA runtime cache could not be retired: " + cause + ". The installed LoRA was restored.");
    }
    platform::step_reached("lora-uninstall.cache-retired");
  }

  QOR_CHECK(check_single_entry_name(pending));
  // After a fresh rename this holds only because the move also updates the entry's path; a
  // mismatch stops before anything is deleted.
  if (!same_components(subject.entry.path, fs::absolute(root.path / pending))) {
    return fail("The isolated LoRA uninstall identity changed.");
  }
  // The identity is copied out before the handle is closed, so the removal by name still knows
  // which folder was meant.
  const FileIdentity held = subject.entry.identity;
  subject.entry.handle.reset();
  QOR_CHECK(remove_managed_entry_tree(root, pending, held));

  json::Object result;
  result.push_back("installationId", std::string(installation_id));
  result.push_back("loraId", removed.lora_id);
  result.push_back("name", removed.name);
  result.push_back("ok", true);
  result.push_back("receiptVerified", removed.receipt_verified);
  return sorted_object(std::move(result));
}

}  // namespace qor::app::loras
