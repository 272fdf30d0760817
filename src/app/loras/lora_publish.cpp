#include "app/loras/lora_publish.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "app/loras/lora_entry_names.hpp"
#include "app/studio/lora_library.hpp"
#include "core/sys_error.hpp"
#include "formats/lora/lora_installed.hpp"
#include "platform/files/files.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestored = " The prior installed LoRA state was restored.";

// A readable descriptor of a held folder (the store holds O_PATH ones, which cannot be flushed).
Result<platform::UniqueFd> readable_folder(int held) {
  platform::UniqueFd fd(::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return fd;
}

// Every file written into the staging folder, and the folder itself, reach the disk in one flush of
// the file system, the one point where a batch of new files costs as little as one.
Status flush_staged(const ManagedEntry& staging) {
  QOR_TRY(platform::UniqueFd fd, readable_folder(staging.handle.get()));
  if (auto synced = platform::sync_filesystem(fd.get()); !synced) return fail(synced.error().message);
  return {};
}

// The publication's rename reaches the disk; a failure here leaves a published folder that only a
// power loss could take back, and the next start repairs that case like any interrupted repair.
void flush_root(const ManagedLoraRoot& root) {
  if (auto fd = readable_folder(root.root.get())) (void)platform::sync_fd(fd->get());
}

// The path of a folder named name directly in the root, compared component by component.
bool is_root_entry(const fs::path& path, const ManagedLoraRoot& root, std::string_view name) {
  return path.lexically_normal() == (root.path / std::string(name)).lexically_normal();
}

struct Publication {
  const ManagedLoraRoot& root;
  std::string id;
  std::string staging_name;
  ManagedEntry staging;
  std::optional<ManagedEntry> held;

  // Puts the held entry back at <id>.
  Status restore_held() {
    if (!held) return {};
    QOR_CHECK(move_managed_lora_entry(*held, root, id));
    platform::step_reached("lora-publish.rollback-restored");
    return {};
  }

  // From a published folder back to the state before the publication, then the failure.
  Unexpected roll_back(const std::string& cause) {
    if (auto moved = move_managed_lora_entry(staging, root, staging_name); !moved) return fail(moved.error());
    platform::step_reached("lora-publish.rollback-unplaced");
    if (auto restored = restore_held(); !restored) return fail(restored.error());
    staging = {};
    if (auto removed = remove_managed_entry_if_present(root, staging_name); !removed) return fail(removed.error());
    platform::step_reached("lora-publish.rollback-removed");
    return fail(cause + std::string(kRestored));
  }
};

}  // namespace

std::string preserved_backup_retire_error(std::string_view error) {
  return "The preserved backup could not be retired: " + std::string(error);
}

std::string held_installation_retire_error(std::string_view error) {
  return "The held prior installation could not be retired: " + std::string(error);
}

Result<formats::ReceiptManifest> publish_lora_installation(const ManagedLoraRoot& root, std::string_view installation_id,
                                                           std::string_view staging_name, ManagedEntry staging,
                                                           bool repair, bool recovery) {
  QOR_CHECK(studio::validate_lora_identity(installation_id));
  const std::string id(installation_id);
  const std::string backup = std::string(kRepairBackupPrefix) + id;
  const std::string current = std::string(kRepairCurrentPrefix) + id;
  if (recovery) {
    QOR_TRY(bool preserved, managed_entry_is_directory(root, backup));
    if (!preserved) return fail("The preserved LoRA recovery copy is no longer available.");
    QOR_TRY(bool pending, managed_entry_exists(root, current));
    if (pending) return fail("A prior LoRA recovery transaction still requires reconciliation.");
  }
  QOR_CHECK(check_single_entry_name(staging_name));

  Publication p{root, id, std::string(staging_name), std::move(staging), std::nullopt};
  if (repair) {
    QOR_TRY(bool present, managed_entry_is_directory(root, id));
    if (present) {
      QOR_TRY(ManagedEntry prior, open_managed_entry(root, id));
      QOR_CHECK(move_managed_lora_entry(prior, root, recovery ? current : backup));
      p.held = std::move(prior);
      platform::step_reached("lora-publish.held");
    } else if (!recovery) {
      return fail("The damaged installed LoRA disappeared before repair.");
    }
  }

  if (!is_root_entry(p.staging.path, root, staging_name)) {
    QOR_CHECK(p.restore_held());
    return fail("The verified LoRA staging identity changed before publication." + std::string(kRestored));
  }
  p.staging.clear_child_directories();
  if (auto flushed = flush_staged(p.staging); !flushed) {
    (void)p.restore_held();
    return fail(flushed.error());
  }
  if (auto placed = move_managed_lora_entry(p.staging, root, id); !placed) {
    (void)p.restore_held();
    return fail(placed.error());
  }
  flush_root(root);
  platform::step_reached("lora-publish.placed");

  auto verified = formats::inspect_installed_lora(root.path / id);
  if (!verified) return p.roll_back(verified.error().message);

  // Retire what the publication replaced.
  std::optional<std::string> retired_backup;
  FileIdentity retired_backup_identity;
  if (recovery) {
    auto preserved = open_managed_entry(root, backup);
    if (!preserved) return p.roll_back(preserved.error().message);
    auto retired = retire_managed_lora_entry(root, *preserved, kRetiredBackup, id);
    if (!retired) return p.roll_back(preserved_backup_retire_error(retired.error().message));
    retired_backup = *retired;
    retired_backup_identity = preserved->identity;
    platform::step_reached("lora-publish.backup-retired");
  }
  std::optional<std::string> retired_held;
  if (p.held) {
    auto retired = retire_managed_lora_entry(root, *p.held, recovery ? kRetiredCurrent : kRetiredBackup, id);
    if (!retired) {
      const std::string cause = held_installation_retire_error(retired.error().message);
      if (retired_backup) {
        QOR_TRY(ManagedEntry returned, open_managed_entry(root, *retired_backup));
        if (returned.identity != retired_backup_identity) {
          return fail("The preserved LoRA recovery copy changed during rollback.");
        }
        QOR_CHECK(move_managed_lora_entry(returned, root, backup));
        platform::step_reached("lora-publish.backup-returned");
      }
      return p.roll_back(cause);
    }
    retired_held = *retired;
    p.held.reset();
    platform::step_reached("lora-publish.held-retired");
  }
  // Removal failures are left to the staging sweep, which takes every ".staging-" name.
  for (const auto& name : {retired_held, retired_backup}) {
    if (!name) continue;
    (void)remove_managed_entry_if_present(root, *name);
    platform::step_reached("lora-publish.retired-removed");
  }
  return std::move(verified).value();
}

}  // namespace qor::app::loras
