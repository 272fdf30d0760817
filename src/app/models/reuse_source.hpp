#pragma once
// The folder an older installation of a package left behind, laid out by install relative path.
// A file there that is exactly the declared one is hard-linked into a new install instead of
// being copied again. Every look is descriptor-relative and never follows a link or a mount
// point, so the file judged is the file hashed and linked.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/files/files.hpp"

namespace qor::app::models {

class ReuseSource {
 public:
  // No folder, or one that cannot be opened as a plain folder, offers no candidates.
  static ReuseSource open(const std::optional<std::filesystem::path>& folder);

  bool empty() const { return !root_; }
  std::filesystem::path path_of(std::string_view rel) const { return path_ / rel; }

  // The candidate at rel, opened for reading, when it is a regular file (not a link, mount point
  // or special file) of exactly size bytes; nothing when there is none. A candidate that exists
  // but cannot be opened gives the system's text.
  Result<std::optional<platform::OpenFile>> candidate(std::string_view rel, std::uint64_t size);

  // Gives the candidate opened at rel the name target_name in target_dir as a hard link. Only a
  // name can be linked: when the name no longer holds the opened file, the new link is taken back
  // and the result is false.
  Result<bool> link_candidate(std::string_view rel, const platform::OpenFile& candidate, int target_dir,
                              std::string_view target_name);

 private:
  // The folder that holds rel, opened once; -1 when it is missing or redirected.
  int folder_of(std::string_view rel);

  platform::UniqueFd root_;
  std::filesystem::path path_;
  std::map<std::string, platform::UniqueFd, std::less<>> folders_;  // by relative folder; -1: none
};

}  // namespace qor::app::models
