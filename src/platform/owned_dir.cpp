/*
 * Ties a temporary folder's life to a value: create makes it and stores what release later needs
 * to remove it by name, relative to its parent.
 */
#include "platform/owned_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/dirs.hpp"

namespace qor::platform {

OsResult<OwnedDir> OwnedDir::create(int parent_fd, const std::filesystem::path& parent_path, std::string_view prefix) {
  // A duplicate of its own lets the removal work even after the caller has closed parent_fd.
  UniqueFd parent(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
  if (!parent) return fail(OsError::last());
  QOR_TRY(NewDir made, make_temp_dir_at(parent.get(), prefix));
  OwnedDir out;
  out.parent_ = std::move(parent);
  out.fd_ = std::move(made.fd);
  out.name_ = std::move(made.name);
  out.path_ = parent_path / out.name_;
  return out;
}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    // The old folder goes first, while parent_ and name_ still refer to it.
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

void OwnedDir::release() {
  if (fd_ && !keep_) {
    fd_.reset();
    (void)remove_tree_at(parent_.get(), name_);
  }
  fd_.reset();
  parent_.reset();
}

}  // namespace qor::platform
