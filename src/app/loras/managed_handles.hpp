#pragma once
// The checked opens beneath the managed store's primitives (private to this folder): an open that
// proves where its descriptor leads, creation relative to a held folder, and removal of a name
// only while it still names the recorded file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/loras/managed_entries.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::app::loras {

inline constexpr std::string_view kEntryUnavailable = "The managed LoRA entry is unavailable or busy.";
inline constexpr std::string_view kEntryIdentityUnavailable = "The managed LoRA entry identity is unavailable.";
inline constexpr std::string_view kEntryRedirected = "The managed LoRA entry is redirected or unsafe.";
inline constexpr std::string_view kEntryChanged = "The managed LoRA entry changed before cleanup.";

enum class EntryKind { directory, file };
enum class Creation { create_new, open_if };

struct CheckedHandle {
  platform::UniqueFd fd;
  FileIdentity identity;
};

// The path the descriptor resolves to now, read from /proc/self/fd; "The managed LoRA storage
// identity is unavailable." when it cannot be read.
Result<std::string> final_path_of_handle(int fd);

// Opens name in dir (or an absolute path with AT_FDCWD) without following a final link, as an
// O_PATH descriptor, and accepts it only when it is of the expected kind, neither a link nor a
// mount point, and resolves to exactly expected. A "file" is anything but a folder.
Result<CheckedHandle> open_checked_path(int dir, const std::string& name, const std::string& expected,
                                        EntryKind kind);

// Creates name in dir, owner-only, and checks it as open_checked_path does; open_if reuses an
// existing folder, a file is always new. A folder comes back as an O_PATH descriptor, a file open
// for writing. Names of 32,768 UTF-16 units or more are refused before anything is asked of the
// file system. What this creates stays even when a later check fails: it lies in a staging entry,
// which the install's cleanup or the staging sweep removes.
Result<CheckedHandle> create_entry_beneath(int dir, std::string_view name, const std::string& expected,
                                           EntryKind kind, Creation creation);

// path lies strictly below root ("<root>/" and at least one more byte); else "The managed LoRA
// entry escaped private storage.".
Status check_within(const std::string& path, const std::string& root);

// Unlinks name in dir after checking, without following it, that it is still the file
// recorded: "The managed LoRA entry changed before cleanup." when not, "The managed LoRA entry
// could not be removed." when the unlink fails (a folder that is not empty, for instance).
Status remove_if_unchanged(int dir, const std::string& name, const FileIdentity& identity, EntryKind kind);

// A folder of the store opened without following its last component, and the names in it (every
// kind of entry, in byte order), for the scans that judge each entry by its name first.
struct RootScan {
  platform::UniqueFd dir;
  std::vector<std::string> names;
};
Result<RootScan> scan_root(const std::filesystem::path& root);

}  // namespace qor::app::loras
