#pragma once
// The names of the managed LoRA store's entries of unfinished work, so that whatever a stopped
// process left behind is recognisable from names alone: ".staging-<id>-<pid>" (an install being
// filled), ".repair-backup-<id>" and ".repair-current-<id>" (the two sides of a repair),
// ".staging-retired-<kind>-<id>-<pid>-<12 hex>" (an entry on its way out) and
// ".uninstall-pending-<id>--<12 hex>" (an isolated uninstall).
#include <optional>
#include <string>
#include <string_view>

#include "app/loras/managed_entries.hpp"
#include "core/result.hpp"

namespace qor::app::loras {

inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kRepairBackupPrefix = ".repair-backup-";
inline constexpr std::string_view kRepairCurrentPrefix = ".repair-current-";
inline constexpr std::string_view kUninstallPendingPrefix = ".uninstall-pending-";

// The kinds of retired entries.
inline constexpr std::string_view kRetiredBackup = "backup";
inline constexpr std::string_view kRetiredCurrent = "current";
inline constexpr std::string_view kRetiredRejected = "rejected";

// ".staging-retired-<kind>-<id>-<pid>-<suffix>", the suffix being the first 12 lowercase
// hexadecimal digits of 32 random bytes; "Select a valid installed LoRA." for an id that breaks
// the identity rule. At most 114 characters.
Result<std::string> retired_entry_name(std::string_view kind, std::string_view installation_id);

// Moves the entry to a fresh retired name, which it returns.
Result<std::string> retire_managed_lora_entry(const ManagedLoraRoot& root, ManagedEntry& entry,
                                              std::string_view kind, std::string_view installation_id);

// ".uninstall-pending-<id>--<suffix>", the suffix drawn as for a retired name.
Result<std::string> uninstall_pending_name(std::string_view installation_id);

struct PendingUninstallName {
  std::optional<std::string> installation_id;  // none when the name holds no valid identity
  bool well_formed = false;                    // "--" and exactly 12 hexadecimal digits follow
};

// Reads a name that begins with ".uninstall-pending-" (and is at least 19 bytes long); nothing
// for any other name. The identity is what stands before the first "--" after the prefix (all of
// it when there is none); the digits may be of either case.
std::optional<PendingUninstallName> parse_uninstall_pending_name(std::string_view name);

}  // namespace qor::app::loras
