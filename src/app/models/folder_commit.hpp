#pragma once
// The one step that makes a staged package visible: its files and folders are flushed (one flush
// of their file system), the staging folder is renamed to its final name (never over anything
// there, not even an empty folder), and the folders that changed are flushed. A crash before the
// rename leaves only the staging name; the final name never shows a folder whose files have not
// reached the disk.
#include <filesystem>

#include "core/result.hpp"

namespace qor::app::models {

// staging_fd is the staging folder opened without following a link; staging must still name it.
// Failures are the system's text.
Status commit_staged_folder(int staging_fd, const std::filesystem::path& staging,
                            const std::filesystem::path& final_folder);

}  // namespace qor::app::models
