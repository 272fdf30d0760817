/*
 * Holds store folders and files to the storage rules and opens the folders that further work
 * needs. A check on a path opens the parent folder first and judges the last name inside it;
 * checks on a name in an open folder, or on a relative path below one, end in the same helpers and
 * so give the same messages. FolderCache keeps opened folders, sparing checks over many files the
 * repeated walk; the overloads without a cache use a fresh one for a single call.
 */
#include "store/storage.hpp"

#include "platform/files/dirs.hpp"
#include "platform/files/file_mode.hpp"
#include "platform/files/files.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::Hazard;

namespace {

// rest brings its own spaces and colon: "runtime deployment" and " is not a directory: " join
// without anything added between them.
std::string lead(std::string_view label, std::string_view rest, const fs::path& path) {
  return std::string(label) + std::string(rest) + shown(path);
}

}  // namespace

// Store objects carry many links, so only the entry's own attributes count here.
bool storage_attributes_pass(const FileInfo& info) {
  return platform::storage_hazard(info, platform::Links::shared) == Hazard::none;
}

// Asks for the same hazard, with the same Links::shared, as storage_attributes_pass. The two have
// to change together, or a loop that asks the short form first would disagree with the refusal.
Status check_storage_attributes(const FileInfo& info, const fs::path& path) {
  // A symbolic link or a mount point stands for a name-surrogate reparse point; a FIFO, socket or
  // device for any other reparse point.
  const Hazard hazard = platform::storage_hazard(info, platform::Links::shared);
  if (hazard != Hazard::none) return fail(io_error_at(refusal(hazard), path));
  return {};
}

namespace {

Status directory_rule_at(int dir, std::string_view name, const fs::path& path, std::string_view label) {
  auto info = platform::stat_at(dir, name);
  if (!info) return fail(lead(label, " is unavailable at ", path) + ": " + info.error().message);
  // Comes before the directory test, so a symbolic link is refused as a link and not reported as
  // something that is not a directory.
  QOR_CHECK(check_storage_attributes(*info, path));
  if (!info->is_directory()) return fail(lead(label, " is not a directory: ", path));
  return {};
}

}  // namespace

Status check_storage_directory(const fs::path& path, std::string_view label) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(lead(label, " is unavailable at ", path) + ": " + parent.error().message);
  return directory_rule_at(parent->fd.get(), parent->name, path, label);
}

Result<StorageDir> open_storage_directory(const fs::path& path, std::string_view label) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(lead(label, " is unavailable at ", path) + ": " + parent.error().message);
  QOR_CHECK(directory_rule_at(parent->fd.get(), parent->name, path, label));
  // Uses the parent descriptor the rule was checked through, so both steps look the name up in the
  // same folder even if the path above it changes in between.
  auto fd = platform::open_dir_at(parent->fd.get(), parent->name);
  if (!fd) return fail(io_error_at(fd.error(), path));
  return StorageDir{std::move(fd).value(), path};
}

Result<StorageDir> open_storage_directory_at(const StorageDir& parent, std::string_view name,
                                             std::string_view label) {
  fs::path path = parent / name;
  QOR_CHECK(directory_rule_at(parent.get(), name, path, label));
  auto fd = platform::open_dir_at(parent.get(), name);
  if (!fd) return fail(io_error_at(fd.error(), path));
  return StorageDir{std::move(fd).value(), std::move(path)};
}

// The yes-or-no form of check_storage_file_info; both must accept the same files. A directory
// never passes, whatever size it reports.
bool storage_file_passes(const FileInfo& info, std::uint64_t expected_size) {
  return storage_attributes_pass(info) && !info.is_directory() && info.size == expected_size;
}

Status check_storage_file_info(const FileInfo& info, const fs::path& path, std::string_view label,
                               std::uint64_t expected_size) {
  QOR_CHECK(check_storage_attributes(info, path));
  if (info.is_directory() || info.size != expected_size) {
    return fail(lead(label, " has the wrong type or size: ", path));
  }
  return {};
}

Result<FileInfo> check_storage_file_at(int dir, std::string_view name, const fs::path& path,
                                       std::string_view label, std::uint64_t expected_size) {
  auto info = platform::stat_at(dir, name);
  // Any failure to read the attributes is worded as missing; the system's message at the end tells
  // a file that is not there from, say, a denied access.
  if (!info) return fail(lead(label, " is missing at ", path) + ": " + info.error().message);
  QOR_CHECK(check_storage_file_info(*info, path, label, expected_size));
  return std::move(info).value();
}

Result<FileInfo> check_storage_file(const fs::path& path, std::string_view label, std::uint64_t expected_size) {
  FolderCache folders;
  return check_storage_file(path, label, expected_size, folders);
}

Status require_read_only(const FileInfo& info, const fs::path& path, std::string_view label) {
  if (!info.read_only) return fail(lead(label, " is writable: ", path));
  return {};
}

Result<bool> path_exists(const fs::path& path) {
  auto info = platform::stat_path(path);
  if (info) return true;
  // Only not-found counts as false. Other failures are returned as errors, so a caller cannot take
  // an unreadable path for a free one.
  if (info.error().not_found()) return false;
  return fail(io_error_at(info.error(), path));
}

// The order is the one list_dir delivers; nothing is sorted here.
Result<std::vector<std::string>> read_dir_sorted(const fs::path& dir) {
  auto fd = platform::open_dir_nofollow(dir);
  if (!fd) return fail(io_error_at(fd.error(), dir));
  auto names = platform::list_dir(fd->get());
  if (!names) return fail(io_error_at(names.error(), dir));
  return std::move(names).value();
}

namespace {

// The attributes judged are those of the opened descriptor, and change acts on that same
// descriptor, so the entry that passed is the entry that changes even if the name is replaced
// meanwhile. change takes the raw descriptor and must not close it, as file still owns it.
template <class Change>
Status change_mark_at(int dir, std::string_view name, const fs::path& path, Change change) {
  auto file = platform::open_at(dir, name, platform::Access::read);
  if (!file) return fail(io_error_at(file.error(), path));
  QOR_CHECK(check_storage_attributes(file->info, path));
  auto changed = change(file->fd.get());
  if (!changed) return fail(io_error_at(changed.error(), path));
  return {};
}

template <class Change>
Status change_mark(const fs::path& path, Change change) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(io_error_at(parent.error(), path));
  return change_mark_at(parent->fd.get(), parent->name, path, change);
}

}  // namespace

Status set_mode(const fs::path& path, mode_t mode) {
  return change_mark(path, [mode](int fd) { return platform::set_mode_fd(fd, mode); });
}

// For "a/b/c" the loop opens a below dir, then b inside a, and stops with "c" left in rel, which
// is never opened or checked here. current.path grows before each open, so a failure names the
// folder it was met at.
Result<StorageDir> open_folders_below(const StorageDir& dir, std::string_view rel) {
  StorageDir current{platform::UniqueFd(), dir.path};
  int at = dir.get();
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/')) {
    std::string_view name = rel.substr(0, slash);
    rel.remove_prefix(slash + 1);
    current.path /= name;
    auto next = platform::open_dir_at(at, name);
    if (!next) return fail(io_error_at(next.error(), current.path));
    // Replaced only after the open above, because at still refers to the descriptor held here
    // until then.
    current.fd = std::move(next).value();
    at = current.get();
  }
  // Without a slash in rel the loop never ran and the wanted folder is dir itself. The caller gets
  // a descriptor of its own, since dir keeps ownership of the one it has.
  if (!current.fd) {
    auto again = platform::walk_dir(dir.get(), fs::path());
    if (!again) return fail(io_error_at(again.error(), dir.path));
    current.fd = std::move(again).value();
  }
  return current;
}

// "a/b/c" gives "c", a bare "c" gives itself, and "a/" gives an empty view. The view shares rel's
// text.
std::string_view last_component(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Result<int> FolderCache::parent_of(const fs::path& path) { return parent_of(std::string_view(path.native())); }

Result<int> FolderCache::parent_of(std::string_view path) {
  const std::string_view folder = platform::split_last(path).parent;
  // A negative answer means the folder is not kept yet; zero is a valid descriptor, hence the
  // comparison with >=.
  if (int known = parents_.find(folder); known >= 0) return known;
  QOR_TRY(platform::ParentDir parent, platform::open_parent(fs::path(path)));
  // The cache takes over the descriptor, so callers must not close the number they receive.
  return parents_.keep(std::string(folder), std::move(parent.fd));
}

// The view points into path's own text and must not outlive it.
std::string_view leaf_name(const fs::path& path) { return platform::split_last(path.native()).leaf; }

Result<int> FolderCache::below(const StorageDir& dir, std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  // A path cannot contain a NUL, so it separates the two parts without ambiguity: "b/x" below
  // "/s/a" and "a/b/x" below "/s" get different keys although both mean the folder /s/a/b. Without
  // a slash the second part is empty and the key stands for dir itself.
  std::string key = dir.path.native() + '\0' + std::string(rel.substr(0, slash == rel.npos ? 0 : slash));
  if (int known = below_.find(key); known >= 0) return known;
  QOR_TRY(StorageDir folder, open_folders_below(dir, rel));
  return below_.keep(std::move(key), std::move(folder.fd));
}

Result<FileInfo> check_storage_file_below(const StorageDir& dir, std::string_view rel, std::string_view label,
                                          std::uint64_t expected_size, FolderCache& folders) {
  const fs::path path = dir.path / rel;
  auto folder = folders.below(dir, rel);
  if (!folder) {
    // Relies on each failure of open_folders_below carrying the system's error as its cause; a new
    // failure path there without one would break this dereference.
    const Error& os = *folder.error().cause;
    // An unsafe folder keeps its own message, which names that folder. Other failures are reported
    // against the whole file path, as a missing file.
    if (platform::unsafe(os)) return fail(folder.error());
    return fail(lead(label, " is missing at ", path) + ": " + os.message);
  }
  return check_storage_file_at(*folder, last_component(rel), path, label, expected_size);
}

Result<FileInfo> check_storage_file_below(const StorageDir& dir, std::string_view rel, std::string_view label,
                                          std::uint64_t expected_size) {
  FolderCache folders;
  return check_storage_file_below(dir, rel, label, expected_size, folders);
}

Result<FileInfo> check_storage_file(const fs::path& path, std::string_view label, std::uint64_t expected_size,
                                    FolderCache& folders) {
  auto dir = folders.parent_of(path);
  if (!dir) return fail(lead(label, " is missing at ", path) + ": " + dir.error().message);
  // leaf_name and parent_of split the path with the same function, so the name belongs to the
  // folder found. The descriptor is used at once because it serves only until the next call on the
  // cache.
  return check_storage_file_at(*dir, leaf_name(path), path, label, expected_size);
}

}  // namespace qor::store
