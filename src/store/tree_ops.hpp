#pragma once
// Whole-directory moves and removals of the store's transactions. A removal checks every entry
// before it touches it, so it never follows or deletes through a link or a mount point; it never
// changes a file's mode either: unlinking a name needs no write bit on the file, and a deployed
// file shares its inode with a content object that must stay sealed.
#include <filesystem>

#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

// Removes the directory and everything below it: "rollback target is not a directory: {path}"
// for anything else at path; any entry below that breaks the link, reparse or sparse rules stops
// the removal with that rule's message. What was removed before a failure stays removed.
Status remove_tree_checked(const std::filesystem::path& path);

// Renames from to to, failing when to exists, then flushes both folders so the move survives a
// power loss.
Status move_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder itself (its entries), or every pending write of the file system holding it.
Status flush_dir(const StorageDir& dir);
Status flush_filesystem(const StorageDir& dir);

}  // namespace qor::store
