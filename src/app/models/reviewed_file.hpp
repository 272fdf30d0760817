#pragma once
// What proves that a package file is still the file the user reviewed: its size, birth and
// modification times, inode and device, read from the path without following a link and without
// opening the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace qor::app::models {

struct ReviewedFileIdentity {
  std::uint64_t size = 0;
  // The birth time where the file system keeps one, else the inode change time.
  std::int64_t creation_sec = 0;
  std::uint32_t creation_nsec = 0;
  std::int64_t last_write_sec = 0;
  std::uint32_t last_write_nsec = 0;
  std::uint64_t file_index = 0;
  std::uint64_t volume = 0;
  bool operator==(const ReviewedFileIdentity&) const = default;
};

// The identity of the file at path: "The reviewed package file is no longer available." when
// nothing can be looked up there, "The reviewed package file is redirected or unsafe." for a
// link, folder, mount point or special file.
Result<ReviewedFileIdentity> open_reviewed_package_file(const std::filesystem::path& path);

// What became of the source package after an install that was asked to remove it: it is never
// moved or deleted, and the warning says why.
struct PackageRecycle {
  bool deleted = false;
  std::optional<std::string> warning;
};

PackageRecycle recycle_original_package(const std::filesystem::path& path, const ReviewedFileIdentity& reviewed);

}  // namespace qor::app::models
