// Removing entry trees of the managed store: every child is looked at without following it, opened
// with the checks of the store, and removed by name only while that name still holds the file that
// was opened.
#include <cerrno>
#include <string>

#include "app/loras/managed_entries.hpp"
#include "app/loras/managed_handles.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/tree_walk.hpp"
#include "platform/step_hook.hpp"

namespace qor::app::loras {
namespace {

// Removes name, a folder in parent, after its contents are gone.
Status remove_directory_by_identity(int parent, const std::string& name, const std::string& path,
                                    const std::string& root, const FileIdentity& identity) {
  QOR_CHECK(check_within(path, root));
  QOR_TRY(CheckedHandle opened, open_checked_path(parent, name, path, EntryKind::directory));
  if (opened.identity != identity) return fail(std::string(kEntryChanged));
  return remove_if_unchanged(parent, name, identity, EntryKind::directory);
}

// Depth first, in byte order of the names; a folder goes once everything in it has gone. The
// depth is bounded by the longest final path the checked opens accept.
Status remove_tree_contents(int dir, const std::string& path, const std::string& root) {
  auto walk = platform::TreeWalk::open(dir, platform::WalkFlags::post_order | platform::WalkFlags::no_holes);
  if (!walk) return fail("The managed LoRA entry could not be inspected.");
  for (;;) {
    auto more = walk->next();
    if (!more) {
      const Error& e = more.error();
      switch (walk->failure().step) {
        case platform::WalkStep::look:
          return fail("A managed LoRA child could not be inspected.");
        case platform::WalkStep::open:
          if (platform::unsafe(e)) return fail("A managed LoRA child is redirected or unsafe.");
          if (e.code == EAGAIN) return fail(std::string(kEntryChanged));
          [[fallthrough]];
        default:
          return fail("The managed LoRA entry could not be inspected.");
      }
    }
    if (!*more) return {};
    const platform::TreeEntry& entry = walk->entry();
    const std::string name(entry.name);
    const std::string child = path + "/" + std::string(entry.rel);
    const FileIdentity walked{entry.info.id.dev, entry.info.id.ino};
    if (entry.event == platform::WalkEvent::leave) {
      QOR_CHECK(remove_directory_by_identity(entry.folder, name, child, root, walked));
      continue;
    }
    if (entry.info.redirected()) return fail("A managed LoRA child is redirected or unsafe.");
    if (entry.info.is_directory()) {
      // The folder the walk enters next must be the one the checked open proved.
      QOR_TRY(CheckedHandle opened, open_checked_path(entry.folder, name, child, EntryKind::directory));
      if (opened.identity != walked) return fail(std::string(kEntryChanged));
      continue;
    }
    // FIFOs, sockets and devices are only names here: they are never opened for reading.
    QOR_TRY(CheckedHandle opened, open_checked_path(entry.folder, name, child, EntryKind::file));
    QOR_CHECK(check_within(child, root));
    QOR_CHECK(remove_if_unchanged(entry.folder, name, opened.identity, EntryKind::file));
    platform::step_reached("lora-entry.file-removed");
  }
}

}  // namespace

Status remove_managed_entry_tree(const ManagedLoraRoot& root, std::string_view name,
                                 std::optional<FileIdentity> expected) {
  FileIdentity identity;
  std::string path;
  {
    QOR_TRY(ManagedEntry entry, open_managed_entry(root, name));
    if (expected && *expected != entry.identity) return fail(std::string(kEntryChanged));
    identity = entry.identity;
    path = entry.path.native();
    QOR_CHECK(remove_tree_contents(entry.handle.get(), path, root.path.native()));
  }
  return remove_directory_by_identity(root.root.get(), std::string(name), path, root.path.native(), identity);
}

Status remove_managed_entry_if_present(const ManagedLoraRoot& root, std::string_view name) {
  QOR_TRY(bool present, managed_entry_exists(root, name));
  if (!present) return {};
  FileIdentity identity;
  {
    QOR_TRY(ManagedEntry entry, open_managed_entry(root, name));
    identity = entry.identity;
  }
  return remove_managed_entry_tree(root, name, identity);
}

}  // namespace qor::app::loras
