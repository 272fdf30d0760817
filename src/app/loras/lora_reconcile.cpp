#include "app/loras/lora_reconcile.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/loras/installation_identity.hpp"
#include "app/loras/lora_entry_names.hpp"
#include "app/loras/lora_transactions.hpp"
#include "app/loras/managed_entries.hpp"
#include "app/studio/lora_library.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// The installation at <id> is the finished recovery: it verifies, and the package file name its
// receipt records derives <id> for its loraId and manifest.
bool accepted_recovery(const fs::path& directory, std::string_view installation_id) {
  auto inspected = formats::inspect_installed_lora(directory);
  if (!inspected || !inspected->package_file_name) return false;
  auto digest = formats::installed_lora_manifest_sha256(directory);
  if (!digest) return false;
  return check_recovery_entry(*inspected->package_file_name, inspected->manifest.lora_id, *digest, installation_id)
      .has_value();
}

// Moves the installation at <id> aside as "rejected", puts the held copy in its place and removes
// the rejected one. A crash between the two moves leaves no <id> and the copy under its working
// name, which the next start moves into place.
Status replace_rejected(const ManagedLoraRoot& root, ManagedEntry installation, ManagedEntry held,
                        const std::string& installation_id, std::string_view pass) {
  QOR_TRY(std::string rejected, retired_entry_name(kRetiredRejected, installation_id));
  QOR_CHECK(move_managed_lora_entry(installation, root, rejected));
  platform::step_reached(std::string(pass) + ".rejected");
  QOR_CHECK(move_managed_lora_entry(held, root, installation_id));
  platform::step_reached(std::string(pass) + ".restored");
  installation = {};
  held = {};
  QOR_CHECK(remove_managed_entry_if_present(root, rejected));
  platform::step_reached(std::string(pass) + ".rejected-removed");
  return {};
}

// Removal failures are ignored: the sweep at the end of the same start removes what remains.
void remove_retired(const ManagedLoraRoot& root, const std::vector<std::string>& retired) {
  for (const std::string& name : retired) {
    (void)remove_managed_entry_if_present(root, name);
    platform::step_reached("lora-reconcile.retired-removed");
  }
}

Status reconcile_repair_current(const ManagedLoraRoot& root, const std::string& name) {
  const std::string id = name.substr(kRepairCurrentPrefix.size());
  if (!studio::validate_lora_identity(id)) return fail("A preserved LoRA repair transaction has an invalid identity.");
  QOR_TRY(ManagedEntry current, open_managed_entry(root, name));
  QOR_TRY(bool installed, managed_entry_exists(root, id));
  if (!installed) {
    QOR_CHECK(move_managed_lora_entry(current, root, id));
    platform::step_reached("lora-reconcile.current-moved");
    return {};
  }
  QOR_TRY(ManagedEntry installation, open_managed_entry(root, id));
  if (!accepted_recovery(root.path / id, id)) {
    return replace_rejected(root, std::move(installation), std::move(current), id, "lora-reconcile.current");
  }
  installation = {};
  std::vector<std::string> retired;
  const std::string backup_name = std::string(kRepairBackupPrefix) + id;
  QOR_TRY(bool has_backup, managed_entry_exists(root, backup_name));
  if (has_backup) {
    QOR_TRY(ManagedEntry backup, open_managed_entry(root, backup_name));
    QOR_TRY(std::string backup_retired, retire_managed_lora_entry(root, backup, kRetiredBackup, id));
    platform::step_reached("lora-reconcile.current-backup-retired");
    retired.push_back(std::move(backup_retired));
  }
  QOR_TRY(std::string current_retired, retire_managed_lora_entry(root, current, kRetiredCurrent, id));
  platform::step_reached("lora-reconcile.current-retired");
  retired.push_back(std::move(current_retired));
  current = {};
  remove_retired(root, retired);
  return {};
}

Status reconcile_repair_backup(const ManagedLoraRoot& root, const std::string& name) {
  const std::string id = name.substr(kRepairBackupPrefix.size());
  if (!studio::validate_lora_identity(id)) return fail("A preserved LoRA repair backup has an invalid identity.");
  QOR_TRY(ManagedEntry backup, open_managed_entry(root, name));
  // A backup whose receipt cannot be read stays: the library lists it for the user to recover.
  auto backup_digest = formats::installed_lora_manifest_sha256(root.path / name);
  if (!backup_digest) return {};
  QOR_TRY(bool installed, managed_entry_exists(root, id));
  if (!installed) {
    QOR_CHECK(move_managed_lora_entry(backup, root, id));
    platform::step_reached("lora-reconcile.backup-moved");
    return {};
  }
  QOR_TRY(ManagedEntry installation, open_managed_entry(root, id));
  const fs::path directory = root.path / id;
  if (!formats::inspect_installed_lora(directory)) {
    return replace_rejected(root, std::move(installation), std::move(backup), id, "lora-reconcile.backup");
  }
  auto digest = formats::installed_lora_manifest_sha256(directory);
  // An installation of another package keeps its backup for the user to decide.
  if (!digest || *digest != *backup_digest) return {};
  QOR_TRY(std::string retired, retire_managed_lora_entry(root, backup, kRetiredBackup, id));
  platform::step_reached("lora-reconcile.backup-retired");
  backup = {};
  remove_retired(root, {retired});
  return {};
}

// One pass over the names of the root that begin with prefix, listed when the pass starts.
template <class Reconcile>
Status reconcile_pass(const ManagedLoraRoot& root, std::string_view prefix, Reconcile reconcile) {
  QOR_TRY(std::vector<std::string> names, list_managed_root_entries(root));
  for (const std::string& name : names) {
    if (name.starts_with(prefix)) QOR_CHECK(reconcile(root, name));
  }
  return {};
}

}  // namespace

Status reconcile_managed_lora_root(const fs::path& managed_root) {
  QOR_TRY(fs::path prepared, prepare_managed_lora_root(managed_root));
  {
    QOR_TRY(ManagedLoraRoot root, managed_lora_storage_path(prepared));
    QOR_CHECK(reconcile_pass(root, kRepairCurrentPrefix, reconcile_repair_current));
    QOR_CHECK(reconcile_pass(root, kRepairBackupPrefix, reconcile_repair_backup));
  }
  QOR_TRY(ManagedLoraRoot root, managed_lora_storage_path(prepared));
  return sweep_lora_staging_entries(root);
}

}  // namespace qor::app::loras
