#pragma once
// What the install and uninstall workers do with the managed store's entries of unfinished work:
// find and resume an interrupted uninstall, tell whether an installation slot is taken or
// reserved, choose a free installation identity, check free space before an install, and sweep
// staging leftovers. Paths given here are the prepared root's (prepare_managed_lora_root).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/loras/managed_entries.hpp"
#include "core/result.hpp"

namespace qor::app::loras {

struct PendingUninstall {
  std::string name;
  bool well_formed = false;
};

// The uninstall-pending entries of one installation, of any kind (folder, file, link), sorted by
// name. "Select a valid installed LoRA." for an id that breaks the identity rule; "The managed
// LoRA root could not be inspected." when the root cannot be listed.
Result<std::vector<PendingUninstall>> find_pending_uninstalls(const std::filesystem::path& root,
                                                              std::string_view installation_id);

struct UninstallSubject {
  ManagedEntry entry;
  std::optional<std::string> pending_name;  // set when an isolated uninstall is resumed
};

// The entry an uninstall works on: the one well-formed pending entry of the installation, else
// the installation itself. "More than one interrupted LoRA uninstall requires recovery.", "An
// interrupted LoRA uninstall requires manual recovery." (the only pending entry is not well
// formed), "The selected managed LoRA is no longer installed." (neither is there).
Result<UninstallSubject> recover_interrupted_uninstall(const ManagedLoraRoot& root, std::string_view installation_id);

struct InstallationSlot {
  bool occupied = false;  // <id>, ".repair-backup-<id>" or ".repair-current-<id>" is there
  bool reserved = false;  // an uninstall-pending entry names <id>
};

// Whether a candidate identity is taken. Entries are looked up following links; one whose
// attributes cannot be read counts as absent.
Result<InstallationSlot> pending_uninstall_reserves(const std::filesystem::path& root, std::string_view installation_id);

// The identity a new installation of the package takes: its base name while that slot is free,
// else its installation identity while that one is; refused while an interrupted uninstall
// reserves either, or when both are taken.
Result<std::string> check_install_reservations(const std::filesystem::path& root, std::string_view package_file_name,
                                               std::string_view lora_id, std::string_view manifest_sha256);

// Bytes available to this user on the file system holding a folder.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// The free space fstatvfs reports for the folder's file system (f_bavail x f_frsize).
Result<std::uint64_t> lora_root_free_space(const std::filesystem::path& folder);

// Creates the root with its parents, then requires room for the installed bytes plus a safety
// space of a tenth of them, at least 256 MiB: "This LoRA needs N bytes plus S bytes of safety
// space, but only A bytes are available."; "LoRA install size exceeds the supported range." when
// the sum does not fit in 64 bits.
Status check_lora_install_size(const std::filesystem::path& root, std::uint64_t installed_bytes,
                               const FreeSpaceProbe& free_space = lora_root_free_space);

// Removes every folder of the root whose name begins with ".staging-", retired entries included,
// in name order; the first failure stops the sweep.
Status sweep_lora_staging_entries(const ManagedLoraRoot& root);

}  // namespace qor::app::loras
