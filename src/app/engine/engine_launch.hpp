#pragma once
// Starting the engine as a child process: its script in the resource runtime folder and that
// script's digest (the engine build id), the interpreter that runs it, its environment, its log,
// and the lifetime pipe on its standard input that ends it when this program goes away.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/engine_environment.hpp"
#include "app/engine/engine_probe.hpp"
#include "app/engine/local_data.hpp"
#include "app/engine/runtime_catalog.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_env.hpp"

namespace qor::app::engine {

inline constexpr const char* kServicePython = "python-arm64/python.exe";
inline constexpr const char* kMediaPython = "python-arm64-torch/python.exe";
inline constexpr std::string_view kServiceCapability = "qor-service-core";
inline constexpr std::string_view kMediaCapability = "qor-torch-media";

// Everything a launch reads besides the catalog.
struct EngineLaunchSettings {
  // The resource runtime folder as recorded at start-up; unset (or returning none) when none was.
  std::function<std::optional<std::filesystem::path>()> resource_runtime_folder{};
  // The engine's port and credential.
  EngineContact contact{};
  // Where the engine log goes.
  EngineFolders folders{};
  // The folders the engine is told.
  EngineEnvironmentPaths paths{};
  // The environment the engine and the interpreter probes inherit.
  platform::Environment inherited = platform::Environment::current();

  std::optional<std::filesystem::path> runtime_folder() const;
};

// The engine as this program holds it: the process and the write end of its standard input,
// which is never written and closes when the record is dropped.
struct EngineChild {
  platform::Process process;
  platform::UniqueFd lifetime_pipe;
};

struct SpawnedEngine {
  EngineChild child;
  std::filesystem::path python;
  std::filesystem::path log;
};

// The canonical path of "target/qorvane/app.py" in the resource runtime folder, or "AI Qor
// Studio's signed generation runtime is missing. Repair or reinstall the app."
Result<std::filesystem::path> locate_bundled_engine(const std::optional<std::filesystem::path>& runtime_folder);

// The engine build id: SHA-256 of the script as 64 lowercase hex digits, or "Could not identify
// the bundled generation engine: <cause>".
Result<std::string> engine_build_id(const std::filesystem::path& script);

// folder/relative when that names a non-empty regular file that is not a link, else none.
std::optional<std::filesystem::path> existing_plain_file(const std::filesystem::path& folder,
                                                         const std::filesystem::path& relative);

// The first candidate that runs "-B --version" with exit code 0 (inherited environment plus
// PYTHONDONTWRITEBYTECODE=1, streams on /dev/null), or none.
std::optional<std::filesystem::path> probe_python_interpreter(const std::vector<std::filesystem::path>& candidates,
                                                              const platform::Environment& inherited);

// The service runtime's interpreter, else the resource runtime folder's, whichever runs first.
Result<std::filesystem::path> service_runtime_python(const RuntimeLaunchCatalog& catalog,
                                                     const std::optional<std::filesystem::path>& runtime_folder,
                                                     const platform::Environment& inherited);

// "exit code: <n>" (hexadecimal with 0x when its highest bit is set), or "signal: <n>".
std::string exit_status_text(const platform::ExitStatus& status);

// Starts the engine: interpreter, log rotation, "-B <script>" in the script's folder, credential,
// environment, lifetime pipe, build id and runtime selection. The first failure ends the launch
// with its text before anything is started.
Result<SpawnedEngine> spawn_engine_process(const RuntimeLaunchCatalog& catalog, const std::filesystem::path& script,
                                           std::string_view build_id, const EngineLaunchSettings& settings);

}  // namespace qor::app::engine
