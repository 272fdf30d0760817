#include "store/tree_ops.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/file_mode.hpp"
#include "platform/files/files.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

struct Frame {
  StorageDir dir;
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// Opens a checked folder and reads its names; a folder that denies its owner entry or changes is
// opened up, which touches folders only.
Result<Frame> enter(int parent, std::string_view name, const fs::path& path) {
  auto opened = platform::open_dir_at(parent, name);
  if (!opened) return fail(io_error_at(opened.error(), path));
  auto info = platform::stat_fd(opened->get());
  if (!info) return fail(io_error_at(info.error(), path));
  if ((info->mode & S_IRWXU) != S_IRWXU) {
    auto opened_up = platform::set_mode_fd(opened->get(), (info->mode & 07777) | S_IRWXU);
    if (!opened_up) return fail(io_error_at(opened_up.error(), path));
  }
  auto names = platform::list_dir(opened->get());
  if (!names) return fail(io_error_at(names.error(), path));
  return Frame{StorageDir{std::move(opened).value(), path}, std::move(names).value(), 0};
}

Status remove_dir_at(int parent, std::string_view name, const fs::path& path) {
  auto removed = platform::remove_empty_dir_at(parent, name);
  if (!removed) return fail(io_error_at(removed.error(), path));
  return {};
}

}  // namespace

Status remove_tree_checked(const fs::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(io_error_at(parent.error(), path));
  auto root = platform::stat_at(parent->fd.get(), parent->name);
  if (!root) return fail(io_error_at(root.error(), path));
  QOR_CHECK(check_storage_attributes(*root, path));
  if (!root->is_directory()) return fail("rollback target is not a directory: " + shown(path));

  std::vector<Frame> stack;
  QOR_TRY(Frame top, enter(parent->fd.get(), parent->name, path));
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      fs::path done = std::move(frame.dir.path);
      stack.pop_back();
      if (stack.empty()) return remove_dir_at(parent->fd.get(), parent->name, path);
      QOR_CHECK(remove_dir_at(stack.back().dir.get(), done.filename().native(), done));
      continue;
    }
    const std::string& name = frame.entries[frame.next++];
    const fs::path entry = frame.dir / name;
    auto info = platform::stat_at(frame.dir.get(), name);
    if (!info) return fail(io_error_at(info.error(), entry));
    QOR_CHECK(check_storage_attributes(*info, entry));
    if (info->is_directory()) {
      QOR_TRY(Frame child, enter(frame.dir.get(), name, entry));
      stack.push_back(std::move(child));  // frame is not used after this
      continue;
    }
    auto removed = platform::remove_file_at(frame.dir.get(), name);
    if (!removed) return fail(io_error_at(removed.error(), entry));
  }
  return {};
}

Status move_entry(const fs::path& from, const fs::path& to) {
  auto source = platform::open_parent(from);
  if (!source) return fail(io_error_at(source.error(), from));
  auto target = platform::open_parent(to);
  if (!target) return fail(io_error_at(target.error(), to));
  auto moved = platform::rename_noreplace_at(source->fd.get(), source->name, target->fd.get(), target->name);
  if (!moved) return fail(io_error_at(moved.error(), to));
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
