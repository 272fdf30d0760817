#pragma once
// The engine log: "backend.log" in the "logs" folder of the local data folder, with up to five
// older generations "backend.log.1" (newest) to "backend.log.5" (oldest), shifted at each launch.
#include <filesystem>
#include <string_view>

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

// Creates or truncates the log for a launch, owner-only; the engine's output goes to it. Every
// write lands at the end, so lines that this program adds are never overwritten.
Result<platform::UniqueFd> open_backend_log(const std::filesystem::path& path);

// Adds one line to the end of the current log, creating it owner-only when there is none: what
// went wrong where no caller is left to hear it (the start-up start of the engine).
Status append_backend_log_line(const EngineFolders& folders, std::string_view line);

}  // namespace qor::app::engine
