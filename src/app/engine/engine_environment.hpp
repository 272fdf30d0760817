#pragma once
// The environment of the engine and of the Python helpers that share its setting: inherited
// variables that would redirect them are removed, and the fixed values of this installation set.
#include <cstdint>
#include <filesystem>

#include "platform/layout.hpp"
#include "platform/process/process_env.hpp"

namespace qor::app::engine {

inline constexpr const char* kLocalAppDataDirectory = "AI Qorvane Standalone";
inline constexpr const char* kDriveDataNamespace = "AIQorvaneStandalone";

// The installation's folders as the engine is told them.
struct EngineEnvironmentPaths {
  std::filesystem::path data_root;
  std::filesystem::path state_root;                      // "state" in the data root
  std::filesystem::path storage_policy;                  // "state/storage-policy.json"
  std::filesystem::path runtime_deployment_root;         // "runtimes"
  std::filesystem::path system_runtime_deployment_root;  // "runtimes" in the runtime volume mount

  static EngineEnvironmentPaths from_layout(const platform::Layout& layout);
};

// Removes the inherited QOR_*, NPU_LOCK_* and Python path variables that would steer the engine,
// then sets the packaged-runtime values: application id, port, local data folder name, data,
// state, storage policy, model library and runtime deployment roots, and the fixed switches.
// Everything else passes through unchanged.
void prepare_engine_environment(platform::Environment& environment, const EngineEnvironmentPaths& paths,
                                std::uint16_t port);

}  // namespace qor::app::engine
