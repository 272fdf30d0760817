/*
 * Sorts a zip entry by the end of its name and then by its mode, and words the refusal for each
 * fault. A caller asks entry_fault first and can pass the fault on to entry_fault_text.
 */
#include "formats/archive/entry_rule.hpp"

namespace qor::formats {

std::optional<EntryFault> entry_fault(const platform::ZipEntry& entry, std::string_view name) {
  // The name outranks the mode: an entry "a/" whose mode says link is reported as folder_name.
  if (name.ends_with('/') || name.ends_with('\\')) return EntryFault::folder_name;
  switch (entry.mode_kind()) {
    case platform::ZipModeKind::link: return EntryFault::link;
    case platform::ZipModeKind::special: return EntryFault::special;
    case platform::ZipModeKind::set_id: return EntryFault::set_id;
    case platform::ZipModeKind::plain: return std::nullopt;
  }
  return std::nullopt;
}

std::string entry_fault_text(EntryFault fault, std::string_view name) {
  switch (fault) {
    case EntryFault::folder_name:
    case EntryFault::link: return "archive entry is not a regular file: " + std::string(name);
    case EntryFault::special: return "archive entry has a special file type: " + std::string(name);
    case EntryFault::set_id: return "archive entry has set-id or sticky mode bits: " + std::string(name);
  }
  return {};
}

}  // namespace qor::formats
