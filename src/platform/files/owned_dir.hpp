#pragma once
// A temporary folder that belongs to one value: created new in a parent folder with a fixed
// prefix and six random characters, and removed with everything in it when the value is dropped
// (a failed removal is ignored), unless the owner keeps it.
//
// While the value lives its process holds an exclusive lock (flock) on the folder, and the kernel
// gives the lock up with the process however it ends. So a folder of this form whose lock anyone
// can take belongs to nobody any more: a process killed before it could remove its folder leaves
// it for remove_abandoned, which takes the lock before it removes anything, and so never removes
// a folder a live process holds.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/files/dirs.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

class OwnedDir {
 public:
  OwnedDir() = default;
  // Creates prefix + six characters from A-Z, a-z, 0-9 in the folder parent_fd (whose path is
  // parent_path, used for messages and links only).
  static Result<OwnedDir> create(int parent_fd, const std::filesystem::path& parent_path, std::string_view prefix);

  OwnedDir(OwnedDir&& other) noexcept = default;
  OwnedDir& operator=(OwnedDir&& other) noexcept;
  ~OwnedDir();

  int fd() const { return fd_.get(); }
  int parent_fd() const { return parent_.get(); }
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Removes the folders of parent_fd named prefix and six characters from A-Z, a-z, 0-9 whose
  // lock nobody holds, with everything in them; returns how many, and adds the files it freed to
  // removed when given. A name that is anything but a folder is left alone; the first failure to
  // list, open or remove ends the sweep.
  static Result<std::size_t> remove_abandoned(int parent_fd, std::string_view prefix,
                                              RemovedFiles* removed = nullptr);

  // Leaves the folder in place when the value is dropped.
  void keep() { keep_ = true; }
  // Removes the folder now.
  void release();

 private:
  UniqueFd parent_;
  UniqueFd fd_;
  std::string name_;
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace qor::platform
