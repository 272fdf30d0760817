#pragma once
// The files of the broker's state root, reached through the root's descriptor: the crash-safe
// writer both files use, the bounded reader, and the removal of the checkpoint.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "broker/diagnostics.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kCheckpointFile = "verified-catalog-v2.json";
inline constexpr std::string_view kCheckpointKeyFile = "checkpoint-key.dpapi";

// The temporary sibling of a state file: "." + name + "." + this process's id + ".tmp" (the word
// "checkpoint" stands in for a name that is empty or not one plain component).
std::string checkpoint_temp_name(std::string_view name);

// Replaces name in the folder dir with bytes: a leftover temporary of ours is removed, the
// temporary is created new (owner-only, no link followed), written and closed, then renamed over
// name in one step, so a crash leaves the old file or the new one. Not forced to stable storage.
// "Could not write Runtime Broker checkpoint: <e>" or "Could not publish Runtime Broker
// checkpoint: <e>"; the temporary stays after a failed rename.
Status write_file_atomically(int dir, std::string_view name, std::string_view bytes);

// Who a state file that is read may grant rights to: anyone, or (for a secret) only this user, its
// owner.
enum class StateFileRights { any, owner_only };

// A state file read whole when it holds 1 to limit bytes, opened without following a link:
// nothing when it does not exist; a refusal when it is not a regular file, is empty or larger,
// breaks its rights rule, or cannot be read.
Result<std::optional<std::string>> read_state_file(int dir, std::string_view name, std::size_t limit,
                                                   StateFileRights rights = StateFileRights::any);

// Deletes the checkpoint file. A missing file is nothing; any other failure is written as
// "Could not remove stale Runtime Broker checkpoint: <e>" and otherwise ignored.
void remove_checkpoint_file(int dir, const Diagnostics& diagnostics);

}  // namespace qor::broker
