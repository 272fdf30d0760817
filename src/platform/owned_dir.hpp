#pragma once
// A temporary folder that belongs to one value: created new in a parent folder with a fixed
// prefix and six random characters, and removed with everything in it when the value is dropped
// (a failed removal is ignored), unless the owner keeps it.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

class OwnedDir {
 public:
  OwnedDir() = default;
  // Creates prefix + six characters from A-Z, a-z, 0-9 in the folder parent_fd (whose path is
  // parent_path, used for messages and links only).
  static OsResult<OwnedDir> create(int parent_fd, const std::filesystem::path& parent_path, std::string_view prefix);

  OwnedDir(OwnedDir&& other) noexcept = default;
  OwnedDir& operator=(OwnedDir&& other) noexcept;
  ~OwnedDir();

  int fd() const { return fd_.get(); }
  int parent_fd() const { return parent_.get(); }
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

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
