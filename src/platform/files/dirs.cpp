/*
 * Opens, creates, lists and removes folders relative to an open descriptor. Functions that take a
 * whole path split off its last component through open_parent and hand it to their counterparts
 * working on a descriptor and a name. Those check the name, act on it, and open sub-folders
 * through open_listed_dir, which refuses links and mount points. Walks over several components
 * repeat that step from a descriptor of their own, so the caller's descriptor is neither moved nor
 * given up.
 */
#include "platform/files/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/dir_listing.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/random_name.hpp"
#include "platform/files/tree_walk.hpp"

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

}  // namespace

// "/usr/lib//" is trimmed to "/usr/lib" and gives "/usr" and "lib"; "/x" gives "/" and "x". A lone
// "/" is not trimmed and leaves an empty leaf, which open_parent refuses.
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
  // The split only views path's text, so the leaf is copied into a result that may outlive path.
  return ParentDir{std::move(fd), std::string(split.leaf)};
}

Result<ParentDir> open_parent_creating(const std::filesystem::path& path) {
  // Slashes must go first: parent_path of "a/b/" is "a/b", so the last folder itself would be
  // created.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path ancestors = std::filesystem::path(text).parent_path();
  // A bare name has no ancestors to create; open_parent then uses ".".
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

Result<UniqueFd> open_listed_dir(int dir, const char* name, FileInfo& look) {
  UniqueFd fd(::openat(dir, name, kDirFlags | O_NOFOLLOW));
  if (!fd) {
    // Saved at once, because the fstatat below may overwrite errno.
    int err = errno;
    // With O_DIRECTORY a link fails as "not a directory": tell a link from a file.
    struct stat st {};
    if (err == ELOOP ||
        (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      return fail(refusal(Hazard::redirected));
    }
    return fail(os_error(err));
  }
  // O_NOFOLLOW does not stop an open from crossing into a mounted file system, so that is checked
  // afterwards, on the descriptor itself: the answer holds for the folder now open, whatever
  // happens to the name.
  QOR_TRY(look, stat_fd(fd.get()));
  if (look.mount_point) return fail(refusal(Hazard::redirected));
  return fd;
}

Result<UniqueFd> open_dir_at(int dir, std::string_view name) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  FileInfo look;
  return open_listed_dir(dir, std::string(name).c_str(), look);
}

Result<UniqueFd> open_dir_nofollow(const std::filesystem::path& path) {
  QOR_TRY(ParentDir parent, open_parent(path));
  return open_dir_at(parent.fd.get(), parent.name);
}

// "a/./b/" opens a, then b: "." and the empty part after a trailing slash are skipped, while ".."
// is refused by open_dir_at. An empty rel yields a new descriptor of dir itself.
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
  // Set before the open below, so the caller learns of a folder made here even when opening it
  // fails. It is not written when mkdirat fails for a reason other than EEXIST.
  if (created) *created = made;
  // EEXIST only says that the name is taken: a file or a link there fails in this open. A folder
  // that was already there keeps its mode, and its owner is not checked.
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
  // Flags of 0 let fstatat follow a link, so a link to a folder passes and a dangling one fails
  // with the saved EEXIST.
  if (err == EEXIST && ::fstatat(dir, n.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error(err));
}

// Goes down like walk_dir, creating what is missing. When a later component fails, the folders
// already made stay.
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
    // Checked with the suffix attached, so an empty prefix is fine and one containing a slash is
    // refused before anything is created.
    if (!is_plain_name(name)) return fail(not_plain_name(name));
    if (::mkdirat(dir, name.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return fail(last_os_error());
    }
    auto fd = open_dir_at(dir, name);
    // A failed open and a foreign owner end in one status, so both pass through the same cleanup.
    // AT_REMOVEDIR removes only an empty folder.
    Status ours = fd ? check_ours(fd->get()) : Status(fail(fd.error()));
    if (!ours) {
      // Nothing of a failed creation stays behind.
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
      return fail(ours.error());
    }
    return NewDir{std::move(fd).value(), std::move(name)};
  }
  // Every draw hit an existing name.
  return fail(os_error(EEXIST));
}

Result<std::vector<std::string>> list_dir(int dir) {
  // The listing starts at the descriptor's offset, so a fresh one sees all names and leaves the
  // caller's offset alone.
  QOR_TRY(UniqueFd fd, dup_dir(dir));
  DirListing listing;
  QOR_CHECK(listing.read(fd.get()));
  std::vector<std::string> names;
  names.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) names.emplace_back(listing.name(i));
  return names;
}

namespace {

// links is the count seen before the unlink, so 1 means that the removed name was the last. The
// sum is compared by subtraction, which cannot wrap: with bytes 10 below the maximum, a size of 20
// sets the maximum.
void count_removed(bool regular, std::uint64_t links, std::uint64_t size, RemovedFiles* removed) {
  if (!removed || !regular || links != 1) return;
  ++removed->files;
  removed->bytes = size > UINT64_MAX - removed->bytes ? UINT64_MAX : removed->bytes + size;
}

}  // namespace

Status remove_tree_at(int dir, std::string_view name, RemovedFiles* removed) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  const std::string root(name);
  struct stat st {};
  if (::fstatat(dir, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  // Anything but a folder, a link included, is unlinked directly. The look was taken beforehand,
  // since size and link count cannot be read by name afterwards.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, root.c_str(), 0) != 0) return fail(last_os_error());
    count_removed(S_ISREG(st.st_mode), st.st_nlink, static_cast<std::uint64_t>(st.st_size), removed);
    return {};
  }
  // Unless the freed files are counted, only folders need a look: everything else is unlinked by
  // its name, links included. Each folder's names are read before anything in it is removed.
  WalkFlags flags = WalkFlags::post_order | WalkFlags::no_holes | WalkFlags::refuse_mounts |
                    WalkFlags::skip_vanished | WalkFlags::open_up;
  if (!removed) flags = flags | WalkFlags::lazy;
  QOR_TRY(TreeWalk walk, TreeWalk::open_at(dir, root, flags));
  for (;;) {
    QOR_TRY(bool more, walk.next());
    if (!more) return {};
    const TreeEntry& entry = walk.entry();
    const bool leaving = entry.event == WalkEvent::leave;
    // A folder is passed over when first met and removed at its leave event, once its contents are
    // gone, because AT_REMOVEDIR fails on a folder that still has entries.
    if (!leaving && entry.info.is_directory()) continue;
    if (::unlinkat(entry.folder, entry.name.data(), leaving ? AT_REMOVEDIR : 0) == 0) {
      if (!leaving) count_removed(entry.info.is_regular(), entry.info.link_count, entry.info.size, removed);
    } else if (errno != ENOENT) {
      return fail(last_os_error());
    }
  }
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
