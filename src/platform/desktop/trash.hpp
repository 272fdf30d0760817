#pragma once
// Moving files and folders to the desktop Trash (freedesktop.org Trash format), never deleting.
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/os_error.hpp"

namespace qor::platform {

struct TrashedItem {
  std::filesystem::path trash_dir;   // the Trash used: the home trash or $topdir/.Trash-$uid
  std::filesystem::path files_path;  // where the item now lies, under "files"
  std::filesystem::path info_path;   // its record, under "info", ending in ".trashinfo"
};

// Moves item (absolute; a link is moved itself, never followed) to home_trash when both are on
// one file system, else to ".Trash-<uid>" at the top of the item's file system. The record is
// written first; when the move fails it is removed again and the item stays where it was.
Result<TrashedItem> move_to_trash(const std::filesystem::path& home_trash, const std::filesystem::path& item);

// The text of a .trashinfo record for an absolute path deleted at the local time `when`.
std::string trash_info_text(const std::string& original_path, std::time_t when);

// The path with every byte outside A-Z a-z 0-9 "-._~/" written as %XX.
std::string percent_encode_path(const std::string& path);

}  // namespace qor::platform
