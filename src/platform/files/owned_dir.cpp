#include "platform/files/owned_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files/dirs.hpp"
#include "platform/files/file_lock.hpp"

namespace qor::platform {

namespace {

constexpr std::size_t kSuffixLength = 6;
constexpr int kCreateTries = 64;

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool has_owned_form(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

// The folder's lock, without waiting: false when another holds it.
Result<bool> try_lock(int fd) { return lock_descriptor(fd, LockMode::exclusive, false); }

// Whether name in parent is still the folder open at fd.
bool still_named(int parent, std::string_view name, int fd) {
  struct stat named {}, held {};
  const std::string n(name);
  return ::fstatat(parent, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino && held.st_nlink > 0;
}

}  // namespace

Result<OwnedDir> OwnedDir::create(int parent_fd, const std::filesystem::path& parent_path, std::string_view prefix) {
  UniqueFd parent(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
  if (!parent) return fail(last_os_error());
  // A sweep that found the new folder before its lock was taken holds that lock while it removes
  // the folder: that name is given up and another drawn.
  NewDir made;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kCreateTries) return fail(os_error(EEXIST));
    QOR_TRY(made, make_temp_dir_at(parent.get(), prefix));
    QOR_TRY(bool locked, try_lock(made.fd.get()));
    if (locked && still_named(parent.get(), made.name, made.fd.get())) break;
  }
  OwnedDir out;
  out.parent_ = std::move(parent);
  out.fd_ = std::move(made.fd);
  out.name_ = std::move(made.name);
  out.path_ = parent_path / out.name_;
  return out;
}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    release();
    parent_ = std::move(other.parent_);
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    keep_ = other.keep_;
  }
  return *this;
}

OwnedDir::~OwnedDir() { release(); }

Result<std::size_t> OwnedDir::remove_abandoned(int parent_fd, std::string_view prefix, RemovedFiles* removed) {
  QOR_TRY(std::vector<std::string> names, list_dir(parent_fd));
  std::size_t folders = 0;
  for (const std::string& name : names) {
    if (!has_owned_form(name, prefix)) continue;
    auto fd = open_dir_at(parent_fd, name);
    if (!fd) {
      // Gone meanwhile, or no folder of this kind: not ours to remove.
      if (fd.error().code == ENOENT || fd.error().code == ENOTDIR || unsafe(fd.error())) continue;
      return fail(fd.error());
    }
    QOR_TRY(bool locked, try_lock(fd->get()));
    if (!locked || !still_named(parent_fd, name, fd->get())) continue;
    QOR_CHECK(remove_tree_at(parent_fd, name, removed));
    ++folders;
  }
  return folders;
}

void OwnedDir::release() {
  // Removed while the lock is still held, so no sweep removes it at the same time.
  if (fd_ && !keep_) (void)remove_tree_at(parent_.get(), name_);
  fd_.reset();
  parent_.reset();
}

}  // namespace qor::platform
