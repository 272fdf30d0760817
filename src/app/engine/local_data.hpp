#pragma once
// Where the engine bridge keeps its own files: the application's local data folder (the session
// credential and the engine logs) and the user's temporary folder (a legacy log is removed there).
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace qor::app::engine {

struct EngineFolders {
  // "AI Qorvane Standalone" in the user's data home; unset when the user's data home is unknown.
  std::optional<std::filesystem::path> local_app_data;
  std::filesystem::path temp_dir;
};

// Restricts an open folder to 0700 or file to 0600, for this process's user only.
Status secure_app_data_fd(int fd);

}  // namespace qor::app::engine
