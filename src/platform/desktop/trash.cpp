#include "platform/desktop/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kInfoSuffix = ".trashinfo";
// Room for ".trashinfo" and a collision suffix such as ".12345" within a 255-byte name.
constexpr std::size_t kMaxTrashName = 255 - 10 - 6;
constexpr int kMaxCollisions = 10000;

// The path the kernel knows for an open folder, or nothing without /proc.
std::optional<fs::path> path_of(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

Result<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return st;
}

// The folder at the top of the file system (mount) that holds dir.
Result<UniqueFd> top_of_mount(int dir) {
  UniqueFd current(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(last_os_error());
  for (;;) {
    QOR_TRY(FileInfo info, stat_fd(current.get()));
    if (info.mount_point) return current;
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return fail(last_os_error());
    QOR_TRY(struct stat up_st, fstat_of(up.get()));
    // ".." of "/" is "/" itself; a different device means we stood at a mount's top.
    if (up_st.st_dev != info.id.dev || up_st.st_ino == info.id.ino) return current;
    current = std::move(up);
  }
}

// The device the home trash is (or would be, once created) on.
Result<dev_t> device_of_nearest(const fs::path& path) {
  fs::path probe = path;
  for (;;) {
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) return st.st_dev;
    if (errno != ENOENT || !probe.has_relative_path()) return fail(last_os_error());
    probe = probe.parent_path();
  }
}

// Opens the home trash, creating it and any missing folder above it owner-only.
Result<UniqueFd> open_home_trash(const fs::path& home_trash) {
  fs::path existing = home_trash;
  std::vector<std::string> missing;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return fail(last_os_error());
    missing.insert(missing.begin(), existing.filename().native());
    existing = existing.parent_path();
  }
  QOR_TRY(UniqueFd dir, open_dir(existing));
  for (const std::string& name : missing) {
    QOR_TRY(UniqueFd next, make_dir_at(dir.get(), name, 0700));
    dir = std::move(next);
  }
  return dir;
}

// Opens $topdir/.Trash-$uid, creating it owner-only; an existing one must be a folder of ours.
Result<UniqueFd> open_top_trash(int top, const std::string& name) {
  QOR_TRY(UniqueFd dir, make_dir_at(top, name, 0700));
  QOR_TRY(FileInfo info, stat_fd(dir.get()));
  if (info.uid != ::geteuid()) return fail(os_error(EPERM, "the trash folder belongs to another user: " + name));
  return dir;
}

std::string local_time_text(std::time_t when) {
  struct tm parts {};
  ::localtime_r(&when, &parts);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return std::string(text, n);
}

struct Moved {
  std::string name;
};

// Writes the record under info/, then moves the item under files/ by the same name, drawing a
// numbered name while either is taken.
Result<Moved> trash_into(int trash, int parent, const std::string& item_name, const std::string& record) {
  QOR_TRY(UniqueFd files, make_dir_at(trash, "files", 0700));
  QOR_TRY(UniqueFd info, make_dir_at(trash, "info", 0700));
  const std::string base = item_name.substr(0, kMaxTrashName);
  for (int n = 1; n <= kMaxCollisions; ++n) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    std::string info_name = name + kInfoSuffix;
    auto created = create_new_at(info.get(), info_name, 0600);
    if (!created) {
      if (created.error().exists()) continue;
      return fail(std::move(created).error());
    }
    UniqueFd record_fd = std::move(created).value();
    auto written = write_all(record_fd.get(), record);
    if (written) written = sync_fd(record_fd.get());
    if (written) written = sync_fd(info.get());
    record_fd.reset();
    if (!written) {
      (void)::unlinkat(info.get(), info_name.c_str(), 0);
      return fail(std::move(written).error());
    }
    auto moved = rename_noreplace_at(parent, item_name, files.get(), name);
    if (!moved) {
      (void)::unlinkat(info.get(), info_name.c_str(), 0);
      if (moved.error().exists()) continue;
      return fail(std::move(moved).error());
    }
    // The item is in the trash now; a failed flush must not report it as still in place.
    (void)sync_fd(files.get());
    (void)sync_fd(parent);
    return Moved{name};
  }
  return fail(os_error(EEXIST, "no free name in the trash for " + item_name));
}

}  // namespace

std::string percent_encode_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string trash_info_text(const std::string& original_path, std::time_t when) {
  return "[Trash Info]\nPath=" + percent_encode_path(original_path) + "\nDeletionDate=" + local_time_text(when) +
         "\n";
}

Result<TrashedItem> move_to_trash(const fs::path& home_trash, const fs::path& item) {
  if (!item.is_absolute()) return fail(os_error(EINVAL, "not an absolute path: " + item.native()));
  if (!home_trash.is_absolute()) return fail(os_error(EINVAL, "not an absolute path: " + home_trash.native()));
  QOR_TRY(ParentDir parent, open_parent(item));
  struct stat item_st {};
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &item_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  QOR_TRY(struct stat parent_st, fstat_of(parent.fd.get()));
  // The record names where the item really was, whatever links led to its folder.
  fs::path parent_path = path_of(parent.fd.get()).value_or(item.lexically_normal().parent_path());
  fs::path original = parent_path / parent.name;
  const std::string record = trash_info_text(original.native(), std::time(nullptr));

  auto home_device = device_of_nearest(home_trash);
  if (home_device && *home_device == parent_st.st_dev) {
    QOR_TRY(UniqueFd trash, open_home_trash(home_trash));
    auto moved = trash_into(trash.get(), parent.fd.get(), parent.name, record);
    if (moved) {
      return TrashedItem{home_trash, home_trash / "files" / moved->name,
                         home_trash / "info" / (moved->name + kInfoSuffix)};
    }
    // Same device yet another mount (a bind mount): the trash at the item's own top serves.
    if (moved.error().code != EXDEV) return fail(std::move(moved).error());
  }

  QOR_TRY(UniqueFd top, top_of_mount(parent.fd.get()));
  const std::string trash_name = ".Trash-" + std::to_string(::geteuid());
  QOR_TRY(UniqueFd trash, open_top_trash(top.get(), trash_name));
  QOR_TRY(Moved moved, trash_into(trash.get(), parent.fd.get(), parent.name, record));
  fs::path trash_dir = path_of(top.get()).value_or(fs::path("/")) / trash_name;
  return TrashedItem{trash_dir, trash_dir / "files" / moved.name, trash_dir / "info" / (moved.name + kInfoSuffix)};
}

}  // namespace qor::platform
