/*
 * Decides what an install or uninstall may work on by reading entry names in the managed root,
 * where unfinished work is recorded under special names. find_pending_uninstalls is the base:
 * resuming an uninstall uses it to pick the entry to continue, and the slot check uses it to see
 * whether an id is reserved. The slot and space checks describe the moment they run and hold
 * nothing for the caller.
 */
#include "app/loras/lora_transactions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "app/loras/installation_identity.hpp"
#include "app/loras/lora_entry_names.hpp"
#include "app/loras/managed_handles.hpp"
#include "app/models/install_space.hpp"
#include "app/studio/lora_library.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

// The floor of the safety space; a tenth of the install exceeds it only from 2,684,354,570 bytes
// upwards.
constexpr std::uint64_t kMinimumSafetySpace = 268435456;

// Flag 0 follows links, so a link whose target is gone reads as absent.
bool present_following_links(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, 0) == 0;
}

}  // namespace

Result<std::vector<PendingUninstall>> find_pending_uninstalls(const fs::path& root, std::string_view installation_id) {
  QOR_CHECK(studio::validate_lora_identity(installation_id));
  auto scan = scan_root(root);
  if (!scan) return fail("The managed LoRA root could not be inspected.");
  std::vector<PendingUninstall> found;
  for (const std::string& name : scan->names) {
    // Skipped and not refused, so that one stray name in the root cannot block every uninstall.
    if (!is_valid_utf8(name)) continue;
    auto parsed = parse_uninstall_pending_name(name);
    // Malformed entries are kept with their flag, so that a caller can refuse them instead of
    // overlooking them.
    if (parsed && parsed->installation_id == installation_id) found.push_back({name, parsed->well_formed});
  }
  return found;  // the scan gives byte order
}

Result<UninstallSubject> recover_interrupted_uninstall(const ManagedLoraRoot& root, std::string_view installation_id) {
  QOR_TRY(std::vector<PendingUninstall> pending, find_pending_uninstalls(root.path, installation_id));
  if (pending.size() > 1) return fail("More than one interrupted LoRA uninstall requires recovery.");
  // A pending entry is chosen without looking at <id>, so the interrupted uninstall is resumed
  // even if an installation stands there too.
  if (pending.size() == 1) {
    if (!pending.front().well_formed) return fail("An interrupted LoRA uninstall requires manual recovery.");
    QOR_TRY(ManagedEntry entry, open_managed_entry(root, pending.front().name));
    return UninstallSubject{std::move(entry), pending.front().name};
  }
  // Asked separately so that an absent LoRA gets its own message instead of a failure to open.
  QOR_TRY(bool installed, managed_entry_exists(root, installation_id));
  if (!installed) return fail("The selected managed LoRA is no longer installed.");
  QOR_TRY(ManagedEntry entry, open_managed_entry(root, installation_id));
  return UninstallSubject{std::move(entry), std::nullopt};
}

Result<InstallationSlot> pending_uninstall_reserves(const fs::path& root, std::string_view installation_id) {
  QOR_TRY(std::vector<PendingUninstall> pending, find_pending_uninstalls(root, installation_id));
  InstallationSlot slot;
  slot.reserved = !pending.empty();
  auto dir = platform::open_dir_nofollow(root);
  if (dir) {
    const std::string id(installation_id);
    // Repair copies count as well: <id> itself can be absent while its installation exists only
    // under one of these prefixes.
    for (const std::string& name :
         {id, std::string(kRepairBackupPrefix) + id, std::string(kRepairCurrentPrefix) + id}) {
      if (present_following_links(dir->get(), name)) {
        slot.occupied = true;
        break;
      }
    }
  }
  return slot;
}

Result<std::string> check_install_reservations(const fs::path& root, std::string_view package_file_name,
                                               std::string_view lora_id, std::string_view manifest_sha256) {
  QOR_TRY(LoraInstallationNames names, derive_lora_installation_id(package_file_name, lora_id, manifest_sha256));
  QOR_TRY(InstallationSlot base, pending_uninstall_reserves(root, names.base_name));
  QOR_TRY(InstallationSlot identity, pending_uninstall_reserves(root, names.installation_id));
  // Both reservations are tested before either slot is offered. A free base name is therefore
  // still refused while the longer identity is reserved.
  if (base.reserved) {
    return fail(
        "An interrupted LoRA uninstall still reserves this package filename. Open Manage LoRAs to retry or resolve "
        "its recovery before reinstalling it.");
  }
  if (identity.reserved) {
    return fail(
        "An interrupted LoRA uninstall still reserves this package identity. Open Manage LoRAs to retry or resolve "
        "its recovery before reinstalling it.");
  }
  if (!base.occupied) return names.base_name;
  if (!identity.occupied) return names.installation_id;
  return fail("A different LoRA already occupies this package filename and manifest slot.");
}

Result<std::uint64_t> lora_root_free_space(const fs::path& folder) { return models::available_disk_space(folder); }

Status check_lora_install_size(const fs::path& root, std::uint64_t installed_bytes, const FreeSpaceProbe& free_space) {
  std::error_code ec;
  // The folder has to exist before the probe can ask about its file system. It stays in place even
  // when the space turns out too small.
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  QOR_TRY(std::uint64_t available, free_space(root));
  // For 5,000,000,000 bytes this gives 500,000,000; for 1,000,000,000 the tenth is too small and
  // 268,435,456 applies.
  const std::uint64_t safety = std::max(installed_bytes / 10, kMinimumSafetySpace);
  // Written as a subtraction so that the test itself cannot wrap; after it, the sums below fit in
  // 64 bits. Having exactly the needed space is enough.
  if (installed_bytes > std::numeric_limits<std::uint64_t>::max() - safety) {
    return fail("LoRA install size exceeds the supported range.");
  }
  if (available >= installed_bytes + safety) return {};
  return fail("This LoRA needs " + std::to_string(installed_bytes) + " bytes plus " + std::to_string(safety) +
              " bytes of safety space, but only " + std::to_string(available) + " bytes are available.");
}

Status sweep_lora_staging_entries(const ManagedLoraRoot& root) {
  // The list is complete before the first removal, so deleting cannot disturb the walk. Links and
  // plain files carrying the prefix are not in it and stay where they are.
  QOR_TRY(std::vector<std::string> names, list_managed_root_entries(root));
  for (const std::string& name : names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    QOR_CHECK(remove_managed_entry_if_present(root, name));
    platform::step_reached("lora-sweep.entry-removed");
  }
  return {};
}

}  // namespace qor::app::loras
