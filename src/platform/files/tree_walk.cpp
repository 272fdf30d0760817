#include "platform/files/tree_walk.hpp"

#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::platform {

Status walk_tree(int dir, const TreeVisitor& visit) {
  struct Frame {
    UniqueFd fd;
    std::string prefix;  // "" or the folder's path followed by "/"
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto enter = [](Result<UniqueFd> fd, std::string prefix) -> Result<Frame> {
    if (!fd) return fail(fd.error());
    auto names = list_dir(fd->get());
    if (!names) return fail(names.error());
    return Frame{std::move(fd).value(), std::move(prefix), std::move(names).value(), 0};
  };

  std::vector<Frame> stack;
  QOR_TRY(Frame top, enter(reopen_dir(dir), ""));
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = frame.names[frame.next++];
    const std::string rel = frame.prefix + name;
    auto info = stat_at(frame.fd.get(), name);
    if (!info) return fail(info.error());
    QOR_CHECK(visit(TreeEntry{frame.fd.get(), name, rel, *info}));
    if (info->is_directory() && !info->redirected()) {
      QOR_TRY(Frame child, enter(open_dir_at(frame.fd.get(), name), rel + "/"));
      stack.push_back(std::move(child));  // frame is not used after this
    }
  }
  return {};
}

namespace {

// A folder or a regular file of the walk, opened again for its flush.
Result<UniqueFd> reopen_entry(const TreeEntry& entry) {
  if (entry.info.redirected()) return fail(refusal(Hazard::redirected));
  if (entry.info.kind == FileKind::special) return fail(refusal(Hazard::special));
  if (entry.info.is_directory()) return open_dir_at(entry.folder, entry.name);
  QOR_TRY(OpenFile file, open_regular_at(entry.folder, entry.name));
  return std::move(file.fd);
}

}  // namespace

Status sync_tree(int dir) {
  QOR_CHECK(walk_tree(dir, [](const TreeEntry& entry) -> Status {
    QOR_TRY(UniqueFd fd, reopen_entry(entry));
    return sync_fd(fd.get());
  }));
  return sync_fd(dir);
}

}  // namespace qor::platform
