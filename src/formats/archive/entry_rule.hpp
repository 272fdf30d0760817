#pragma once
// The one rule for what an entry of any package may be (runtime packages, baseline bundles, model
// and LoRA packages alike). The zip reader enforces two parts of it for everyone: an entry opens
// only when its local header names the file its central record names, and an entry read to its
// end must match its CRC-32. The third part, what the entry says it is, each reader asks here and
// refuses in its own words.
#include <optional>
#include <string>
#include <string_view>

#include "platform/zip/zip_reader.hpp"

namespace qor::formats {

// Why an entry is no plain file, in the order the rule looks: a name ending in "/" or "\", then
// a Unix mode of a symbolic link, of another file type (folder, FIFO, device, socket), or with a
// set-user-id, set-group-id or sticky bit. An entry without a mode is a plain file.
enum class EntryFault { folder_name, link, special, set_id };

// name: the entry's name as the reader judges it (its decoded name).
std::optional<EntryFault> entry_fault(const platform::ZipEntry& entry, std::string_view name);

// The refusal of the readers that name each fault: "archive entry is not a regular file: " for a
// folder name and a link, "archive entry has a special file type: " for another file type,
// "archive entry has set-id or sticky mode bits: " for those bits; the name follows each.
std::string entry_fault_text(EntryFault fault, std::string_view name);

}  // namespace qor::formats
