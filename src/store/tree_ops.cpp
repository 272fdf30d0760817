/*
 * Removes, moves and flushes directories on behalf of the transactions. Removal and moving open
 * the parent folder first and then act on a name below that descriptor. A removal walks the tree
 * from the bottom up and stops at the first failure, and a move is a rename followed by flushes of
 * both parents.
 */
#include "store/tree_ops.hpp"

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::store {
namespace fs = std::filesystem;

Status remove_tree_checked(const fs::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(io_error_at(parent.error(), path));
  auto root = platform::stat_at(parent->fd.get(), parent->name);
  if (!root) return fail(io_error_at(root.error(), path));
  QOR_CHECK(check_storage_attributes(*root, path));
  if (!root->is_directory()) return fail("rollback target is not a directory: " + shown(path));

  // Every entry is checked before it is touched; folders go once everything in them has gone. A
  // folder that denies its owner entry or changes is opened up, which touches folders only.
  auto at = [&](std::string_view rel) { return rel.empty() ? path : path / rel; };
  auto walk = platform::TreeWalk::open_at(parent->fd.get(), parent->name,
                                          platform::WalkFlags::post_order | platform::WalkFlags::open_up);
  if (!walk) return fail(io_error_at(walk.error(), path));
  for (;;) {
    auto more = walk->next();
    if (!more) return fail(io_error_at(more.error(), at(walk->failure().rel)));
    if (!*more) return {};
    const platform::TreeEntry& entry = walk->entry();
    // A folder is left after its contents: for a root holding "a/f", "a" is checked, "f" removed,
    // then "a", then the root. Only an empty folder can be removed this way, so an entry added
    // meanwhile causes an error and is not deleted unchecked.
    if (entry.event == platform::WalkEvent::leave) {
      auto removed = platform::remove_empty_dir_at(entry.folder, entry.name);
      if (!removed) return fail(io_error_at(removed.error(), at(entry.rel)));
      continue;
    }
    // The quick test spares building a full path for entries that pass; the second check supplies
    // the message.
    if (!storage_attributes_pass(entry.info)) QOR_CHECK(check_storage_attributes(entry.info, at(entry.rel)));
    if (entry.info.is_directory()) continue;
    auto removed = platform::remove_file_at(entry.folder, entry.name);
    if (!removed) return fail(io_error_at(removed.error(), at(entry.rel)));
  }
}

Status move_entry(const fs::path& from, const fs::path& to) {
  auto source = platform::open_parent(from);
  if (!source) return fail(io_error_at(source.error(), from));
  auto target = platform::open_parent(to);
  if (!target) return fail(io_error_at(target.error(), to));
  auto moved = platform::rename_noreplace_at(source->fd.get(), source->name, target->fd.get(), target->name);
  if (!moved) return fail(io_error_at(moved.error(), to));
  // The folder that gains the entry is flushed before the one that loses it, so that a power loss
  // in between does not leave the entry in neither. When a flush fails the rename has already
  // happened, so an error here does not mean that the entry is still at from.
  auto flushed = platform::sync_fd(target->fd.get());
  if (flushed) flushed = platform::sync_fd(source->fd.get());
  if (!flushed) return fail(io_error_at(flushed.error(), to));
  return {};
}

Status flush_dir(const StorageDir& dir) {
  auto flushed = platform::sync_fd(dir.get());
  if (!flushed) return fail(io_error_at(flushed.error(), dir.path));
  return {};
}

Status flush_filesystem(const StorageDir& dir) {
  auto flushed = platform::sync_filesystem(dir.get());
  if (!flushed) return fail(io_error_at(flushed.error(), dir.path));
  return {};
}

}  // namespace qor::store
