#pragma once
// The entries of the managed LoRA store: one private folder whose sub-folders are installations
// and the reserved working names of unfinished transactions. Every primitive here keeps four
// rules: an entry is opened without following a link and refused when it is a link, a mount point
// or of the wrong kind; the path its descriptor resolves to (read back from /proc/self/fd) must be
// byte for byte the path that was asked for; what an entry is (device and inode) is recorded at
// the open and checked again before anything is removed; creation, renames and removals go
// through the held folder descriptors, never through a path alone.
//
// The root folder is owner-only (0700, owned by geteuid()): together with these checks that is
// what keeps other processes from swapping entries while they are held, as Linux has no share
// modes. Paths given here must be free of links: they are built from the data root resolved once
// (prepare_managed_lora_root returns that form).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace qor::app::loras {

// Which file an entry is: equal identities are one file, whatever its names.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An opened storage location: the location itself and its parent, both held for the life of the
// value. The root descriptor is the base of every relative open, creation, rename and removal.
struct ManagedLoraRoot {
  std::filesystem::path path;
  platform::UniqueFd parent;
  platform::UniqueFd root;
};

// An opened entry of a ManagedLoraRoot.
struct ManagedEntry {
  std::string name;             // one component under the root
  std::filesystem::path path;   // the root's path joined with name
  platform::UniqueFd handle;    // the entry's folder, held while the value lives
  FileIdentity identity;        // taken when it was opened or created
  // The folders created by create_staging_file, by their path relative to the entry ("a/b"),
  // held so later files in them reuse the descriptor. Empty except while staging.
  std::map<std::string, platform::UniqueFd, std::less<>> child_directories;

  // Closes the child folders; the entry itself stays open.
  void clear_child_directories() { child_directories.clear(); }
};

// Opens a location and its parent. An empty path, or one that cannot be made absolute: "The
// managed LoRA storage location is unavailable."; "/": "The managed LoRA storage parent is
// unavailable."; otherwise the failures of the checked opens (a link anywhere on the path is
// "The managed LoRA entry is redirected or unsafe.").
Result<ManagedLoraRoot> managed_lora_storage_path(const std::filesystem::path& path);

// Creates the managed root (0700) with any missing parents, refuses it unless it is a plain
// folder ("The LoRA storage root is redirected or unsafe."), opens it with its links resolved,
// restricts it to this user, and returns its resolved path for the store's later opens. "The
// managed LoRA root could not be prepared.", "... could not be inspected." and "... could not be
// secured." for the steps that fail. Preparing a prepared root does the same work again.
Result<std::filesystem::path> prepare_managed_lora_root(const std::filesystem::path& root);

// A name is one ordinary component: not empty, not "." or "..", no "/" and no NUL byte; else
// "The managed LoRA entry has an invalid local identity.". A "\" is an ordinary character here.
Status check_single_entry_name(std::string_view name);

// Whether an entry of that name is there, following a link to its target. An error while looking
// counts as absent; only an invalid name fails.
Result<bool> managed_entry_exists(const ManagedLoraRoot& root, std::string_view name);

// Whether the name holds a real folder: looked at without following a link, so a link, a mount
// point, a file or nothing all answer false. An invalid name: "The managed LoRA entry has an
// invalid local identity."; an entry that cannot be looked at: "A managed LoRA entry could not be
// inspected.".
Result<bool> managed_entry_is_directory(const ManagedLoraRoot& root, std::string_view name);

// Opens an existing folder entry. A link, mount point or anything other than a folder: "The
// managed LoRA entry is redirected or unsafe."; a failed open: "The managed LoRA entry is
// unavailable or busy.".
Result<ManagedEntry> open_managed_entry(const ManagedLoraRoot& root, std::string_view name);

// The names of the plain sub-folders of the root, sorted by bytes. Files, links and mount points
// are left out silently, and so are names that are not UTF-8.
Result<std::vector<std::string>> list_managed_root_entries(const ManagedLoraRoot& root);

// Creates a new folder entry; an existing entry of the name fails ("The managed LoRA staging entry
// could not be created safely.").
Result<ManagedEntry> create_lora_staging_entry(const ManagedLoraRoot& root, std::string_view name);

// Creates a new file (0600) at a "/"-separated path inside the entry, creating or reusing the
// folders leading to it, and returns it open for writing. An empty path: "The managed LoRA staging
// path is empty."; an empty, ".", ".." or NUL-holding component or a leading "/": "The managed
// LoRA staging path has an invalid local identity."; an existing file: "The managed LoRA staging
// entry could not be created safely."; a link or mount point on the way: "The managed LoRA staging
// entry is redirected or unsafe.".
Result<platform::UniqueFd> create_staging_file(ManagedEntry& entry, std::string_view relative_path);

// Renames the entry within the root, never replacing anything: "The managed LoRA entry could not
// be moved safely (Windows error N)." with the errno's code (183 when the name is taken), and the
// record is unchanged. On success the record carries the new name and path; when the held folder
// is then not the one at the new path: "The managed LoRA entry moved outside private storage.".
Status move_managed_lora_entry(ManagedEntry& entry, const ManagedLoraRoot& root, std::string_view new_name);

// Removes the entry's folder and everything in it, depth first, when it is still the folder that
// was expected ("The managed LoRA entry changed before cleanup." otherwise, and nothing is
// removed). A link or mount point inside stops the walk with "A managed LoRA child is redirected
// or unsafe." before anything behind it is touched. The first failure stops the walk; what was
// removed stays removed.
Status remove_managed_entry_tree(const ManagedLoraRoot& root, std::string_view name,
                                 std::optional<FileIdentity> expected);

// remove_managed_entry_tree of whatever folder the name holds now; an absent entry succeeds.
Status remove_managed_entry_if_present(const ManagedLoraRoot& root, std::string_view name);

}  // namespace qor::app::loras
