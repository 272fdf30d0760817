#pragma once
// Folders, opened and created one component at a time without following links, so a checked path
// cannot be swapped for a link or a mount point afterwards.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/files/file_info.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

// The folder holding a path's last component, and that component.
struct ParentDir {
  UniqueFd fd;
  std::string name;
};

// A path's folder and last component as open_parent takes them (trailing slashes dropped; "."
// for a path without a folder, "/" for one right below the root). Views into path.
struct PathSplit {
  std::string_view parent;
  std::string_view leaf;
};
PathSplit split_last(std::string_view path);

// Opens the folder that holds path's last component (following links on the way there, as a
// path lookup does) and names the component. A path without a last component ("/", "a/..") fails.
Result<ParentDir> open_parent(const std::filesystem::path& path);

// open_parent after creating whatever ancestors of path are missing (looked up and created as any
// path is, links followed); path itself is neither created nor examined.
Result<ParentDir> open_parent_creating(const std::filesystem::path& path);

// Opens a folder the caller trusts, following links: the anchor of later no-follow walks.
Result<UniqueFd> open_dir(const std::filesystem::path& path);

// A new descriptor of an open folder (with its own listing offset), for a caller that must keep
// the folder after the first descriptor is gone.
Result<UniqueFd> reopen_dir(int dir);

// Opens the sub-folder name of dir without following a link. A link or a mount point is refused
// as redirected; anything else that is not a folder fails with ENOTDIR.
Result<UniqueFd> open_dir_at(int dir, std::string_view name);

// open_dir_at for a name that a folder's listing gave (one component, NUL-terminated, not copied),
// with the opened folder's own look in look.
Result<UniqueFd> open_listed_dir(int dir, const char* name, FileInfo& look);

// open_dir_at on a path's last component; the folders leading to it are followed.
Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& path);

// Opens the folder rel below dir one component at a time, each through open_dir_at.
// rel is relative and never climbs with "..".
Result<UniqueFd> walk_dir(int dir, const std::filesystem::path& rel);

// Creates the sub-folder name of dir when missing (mode is reduced by the umask as usual), then
// opens it through open_dir_at. A folder created here must be owned by this process's user.
// created, when given, tells whether this call made it.
Result<UniqueFd> make_dir_at(int dir, std::string_view name, mode_t mode = 0700, bool* created = nullptr);

// Creates the sub-folder name of dir. An existing entry is fine when it leads to a folder (a link
// to one included: the caller examines the entry itself); any other entry fails with EEXIST.
Status create_dir_at(int dir, std::string_view name, mode_t mode = 0700);

// make_dir_at for every component of rel below dir, one level at a time.
Result<UniqueFd> make_dirs(int dir, const std::filesystem::path& rel, mode_t mode = 0700);

struct NewDir {
  UniqueFd fd;
  std::string name;
};

// Creates a new, owner-only sub-folder named prefix followed by six random characters from
// A-Z, a-z and 0-9, drawing again on a collision.
Result<NewDir> make_temp_dir_at(int dir, std::string_view prefix, mode_t mode = 0700);

// The names in dir, without "." and "..", sorted as bytes (a shorter name first on a common prefix).
Result<std::vector<std::string>> list_dir(int dir);

// What a removal freed: the regular files whose last name it removed, and their sizes. A name of a
// file that keeps another link frees nothing and is not counted.
struct RemovedFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // stops at the largest value rather than wrap
};

// Removes name in dir and, for a folder, everything inside it. Links are removed, never followed;
// a mount point anywhere in the tree stops the removal as redirected. The first error stops the
// walk; what was removed stays removed (and counted in removed, when given). Folders of ours that
// deny us entry are opened up first.
Status remove_tree_at(int dir, std::string_view name, RemovedFiles* removed = nullptr);

// Removes the empty sub-folder name of dir.
Status remove_empty_dir_at(int dir, std::string_view name);

// remove_tree_at on a path's last component.
Status remove_tree(const std::filesystem::path& path);

}  // namespace qor::platform
