#pragma once
// The check, after publication, that every compiled context file of an installed NPU model shares
// its data with its entry in the model's context archive. The check itself belongs to the model
// package publisher, a Python program shipped in the runtime resources beside the engine, run
// here with the service runtime's Python.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/engine/engine_environment.hpp"
#include "app/engine/runtime_catalog.hpp"
#include "core/result.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_env.hpp"

namespace qor::app::models {

inline constexpr std::chrono::minutes kHardlinkCheckDeadline{30};

struct HardlinkCheckSettings {
  // The resource runtime folder (the engine's "target/qorvane/app.py" lies below it).
  std::function<std::optional<std::filesystem::path>()> runtime_folder{};
  // Where the active runtimes come from; unset: none is active.
  std::shared_ptr<engine::RuntimeCatalogSource> catalog{};
  // The engine's folders and port: the publisher runs in the engine's cleaned environment.
  engine::EngineEnvironmentPaths paths{};
  std::uint16_t port = 0;
  platform::Environment inherited = platform::Environment::current();
  std::chrono::steady_clock::duration deadline = kHardlinkCheckDeadline;
};

// "scripts/install-model-package.py" in the folder three levels above the engine script: "The
// model package publisher root could not be resolved." or "The atomic model package publisher is
// not installed." when it is not there, or the engine locator's own sentence.
Result<std::filesystem::path> model_package_publisher_script(const std::optional<std::filesystem::path>& runtime_folder);

// The publisher's run in one mode ("--check", "--relink") on a model folder: the service runtime's
// Python with "-B", the script, the mode and the folder, in the engine's cleaned environment plus
// PYTHONDONTWRITEBYTECODE, standard input from the null device, no shell. The script is located
// first, then the runtime catalog loaded, then the Python found; their sentences pass unchanged.
Result<platform::SpawnOptions> model_package_publisher_call(std::string_view mode, const std::filesystem::path& folder,
                                                             const HardlinkCheckSettings& settings);

// Runs the publisher's "--check" on an installed model folder. Its exit code 0 succeeds; any other
// end fails with its diagnostics, else its output (trimmed), else "The package hardlink check
// failed (<exit status>)."
Status check_package_hardlinks(const std::filesystem::path& folder, const HardlinkCheckSettings& settings);

}  // namespace qor::app::models
