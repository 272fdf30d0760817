#include "platform/files/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files/file_info.hpp"
#include "platform/files/random_name.hpp"

namespace qor::platform {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

Result<UniqueFd> dup_dir(int dir) {
  // A fresh open of "." rather than dup: the new descriptor gets its own directory offset.
  UniqueFd fd(::openat(dir, ".", kDirFlags));
  if (!fd) return fail(last_os_error());
  return fd;
}

// A folder created by us must be ours; anything else means the name was swapped meanwhile.
Status check_ours(int fd) {
  QOR_TRY(FileInfo info, stat_fd(fd));
  if (info.uid != ::geteuid()) return fail(refusal(Hazard::redirected));
  return {};
}

// Gives the owner full access to a folder of ours so its entries can be listed and removed.
// A failure is left to the open that follows, which reports what stands in the way.
void open_up(int dir, const char* name) { (void)::fchmodat(dir, name, S_IRWXU, AT_SYMLINK_NOFOLLOW); }

}  // namespace

PathSplit split_last(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {".", text};
  return {slash == 0 ? text.substr(0, 1) : text.substr(0, slash), text.substr(slash + 1)};
}

Result<ParentDir> open_parent(const std::filesystem::path& path) {
  const PathSplit split = split_last(path.native());
  if (!is_plain_name(split.leaf)) return fail(not_plain_name(path.native()));
  QOR_TRY(UniqueFd fd, open_dir(std::string(split.parent)));
  return ParentDir{std::move(fd), std::string(split.leaf)};
}

Result<ParentDir> open_parent_creating(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path ancestors = std::filesystem::path(text).parent_path();
  if (!ancestors.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(ancestors, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  return open_parent(path);
}

Result<UniqueFd> open_dir(const std::filesystem::path& path) {
  if (path.empty()) return fail(not_plain_name(""));
  UniqueFd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return fail(last_os_error());
  return fd;
}

Result<UniqueFd> reopen_dir(int dir) { return dup_dir(dir); }

Result<UniqueFd> open_dir_at(int dir, std::string_view name) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), kDirFlags | O_NOFOLLOW));
  if (!fd) {
    int err = errno;
    // With O_DIRECTORY a link fails as "not a directory": tell a link from a file.
    struct stat st {};
    if (err == ELOOP || (err == ENOTDIR && ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode))) {
      return fail(refusal(Hazard::redirected));
    }
    return fail(os_error(err));
  }
  QOR_TRY(FileInfo info, stat_fd(fd.get()));
  if (info.mount_point) return fail(refusal(Hazard::redirected));
  return fd;
}

Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& path) {
  QOR_TRY(ParentDir parent, open_parent(path));
  return open_dir_at(parent.fd.get(), parent.name);
}

Result<UniqueFd> walk_dir(int dir, const std::filesystem::path& rel) {
  if (rel.is_absolute()) return fail(not_plain_name(rel.native()));
  QOR_TRY(UniqueFd current, dup_dir(dir));
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    QOR_TRY(UniqueFd next, open_dir_at(current.get(), name));
    current = std::move(next);
  }
  return current;
}

Result<UniqueFd> make_dir_at(int dir, std::string_view name, mode_t mode, bool* created) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  const std::string n(name);
  bool made = ::mkdirat(dir, n.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return fail(last_os_error());
  if (created) *created = made;
  QOR_TRY(UniqueFd fd, open_dir_at(dir, n));
  if (made) QOR_CHECK(check_ours(fd.get()));
  return fd;
}

Status create_dir_at(int dir, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  const std::string n(name);
  if (::mkdirat(dir, n.c_str(), mode) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::fstatat(dir, n.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error(err));
}

Result<UniqueFd> make_dirs(int dir, const std::filesystem::path& rel, mode_t mode) {
  if (rel.is_absolute()) return fail(not_plain_name(rel.native()));
  QOR_TRY(UniqueFd current, dup_dir(dir));
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    QOR_TRY(UniqueFd next, make_dir_at(current.get(), name, mode));
    current = std::move(next);
  }
  return current;
}

Result<NewDir> make_temp_dir_at(int dir, std::string_view prefix, mode_t mode) {
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    QOR_TRY(std::string suffix, random_alnum(6));
    std::string name = std::string(prefix) + suffix;
    if (!is_plain_name(name)) return fail(not_plain_name(name));
    if (::mkdirat(dir, name.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return fail(last_os_error());
    }
    auto fd = open_dir_at(dir, name);
    Status ours = fd ? check_ours(fd->get()) : Status(fail(fd.error()));
    if (!ours) {
      // Nothing of a failed creation stays behind.
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
      return fail(ours.error());
    }
    return NewDir{std::move(fd).value(), std::move(name)};
  }
  return fail(os_error(EEXIST));
}

Result<std::vector<std::string>> list_dir(int dir) {
  QOR_TRY(UniqueFd fd, dup_dir(dir));
  DIR* stream = ::fdopendir(fd.get());
  if (!stream) return fail(last_os_error());
  fd.release();
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (!entry) {
      err = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  if (err != 0) return fail(os_error(err));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void count_removed(const struct stat& st, RemovedFiles* removed) {
  if (!removed || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  ++removed->files;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  removed->bytes = size > UINT64_MAX - removed->bytes ? UINT64_MAX : removed->bytes + size;
}

}  // namespace

Status remove_tree_at(int dir, std::string_view name, RemovedFiles* removed) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  struct Frame {
    UniqueFd fd;
    std::string name;
    std::vector<std::string> entries;
    std::size_t next = 0;
  };
  // One open folder per level of depth; the entries of each level are read before any removal.
  auto enter = [](int parent, const std::string& child) -> Result<Frame> {
    auto opened = open_dir_at(parent, child);
    if (!opened && opened.error().code == EACCES) {
      open_up(parent, child.c_str());
      opened = open_dir_at(parent, child);
    }
    if (!opened) return fail(std::move(opened).error());
    QOR_TRY(FileInfo info, stat_fd(opened->get()));
    if ((info.mode & S_IRWXU) != S_IRWXU && info.uid == ::geteuid()) {
      if (::fchmod(opened->get(), (info.mode & 07777) | S_IRWXU) != 0) return fail(last_os_error());
    }
    QOR_TRY(std::vector<std::string> entries, list_dir(opened->get()));
    return Frame{std::move(opened).value(), child, std::move(entries), 0};
  };

  const std::string root(name);
  struct stat st {};
  if (::fstatat(dir, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, root.c_str(), 0) != 0) return fail(last_os_error());
    count_removed(st, removed);
    return {};
  }
  std::vector<Frame> stack;
  QOR_TRY(Frame top, enter(dir, root));
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.entries.size()) {
      const std::string& entry = frame.entries[frame.next++];
      if (::fstatat(frame.fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(last_os_error());
      }
      if (S_ISDIR(st.st_mode)) {
        QOR_TRY(Frame child, enter(frame.fd.get(), entry));
        stack.push_back(std::move(child));  // frame is not used after this
      } else if (::unlinkat(frame.fd.get(), entry.c_str(), 0) == 0) {
        count_removed(st, removed);
      } else if (errno != ENOENT) {
        return fail(last_os_error());
      }
      continue;
    }
    std::string done = std::move(frame.name);
    stack.pop_back();
    int parent = stack.empty() ? dir : stack.back().fd.get();
    if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(last_os_error());
  }
  return {};
}

Status remove_empty_dir_at(int dir, std::string_view name) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  if (::unlinkat(dir, std::string(name).c_str(), AT_REMOVEDIR) != 0) return fail(last_os_error());
  return {};
}

Status remove_tree(const std::filesystem::path& path) {
  QOR_TRY(ParentDir parent, open_parent(path));
  return remove_tree_at(parent.fd.get(), parent.name);
}

}  // namespace qor::platform
