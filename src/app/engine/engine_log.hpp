#pragma once
// The engine log: "backend.log" in the "logs" folder of the local data folder, with up to five
// older generations "backend.log.1" (newest) to "backend.log.5" (oldest), shifted at each launch.
#include <filesystem>

#include "app/engine/local_data.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"

namespace qor::app::engine {

inline constexpr const char* kBackendLogName = "backend.log";
inline constexpr int kBackendLogGenerations = 5;
// Left in the temporary folder by older versions; removed whenever the logs rotate.
inline constexpr const char* kLegacyBackendLogName = "qorvane-backend.log";

// The log folder, created when missing and restricted to this user.
Result<std::filesystem::path> backend_log_folder(const EngineFolders& folders);

// Shifts the older logs one generation up (dropping the fifth), makes the current log
// "backend.log.1" and returns the path of "backend.log", which no longer exists then. Called only
// by a launch, never while an engine of this process writes to the log.
Result<std::filesystem::path> rotate_backend_log(const EngineFolders& folders);

// Creates or truncates the log for a launch, owner-only; the engine's output goes to it.
Result<platform::UniqueFd> open_backend_log(const std::filesystem::path& path);

}  // namespace qor::app::engine
