/*
 * Rewrites a process environment in place so that the engine is given this installation's folders,
 * port and switches instead of inherited ones. EngineEnvironmentPaths derives the folders from the
 * platform layout, and prepare_engine_environment clears the inherited names before it writes its
 * own values.
 */
#include "app/engine/engine_environment.hpp"

#include <array>
#include <string>
#include <string_view>

#include "app/engine/engine_status.hpp"

namespace qor::app::engine {
namespace {

// Names that are not set again below stay absent, such as QOR_DRIVE_ROOT and the NPU_LOCK_ group.
// The array size must follow the list: one name too many does not compile, and a size too large
// adds empty names to the removal.
constexpr std::array<std::string_view, 26> kRemoved = {
    "QOR_APPLICATION_ID",
    "QOR_ALLOW_LEGACY_RUNNERS",
    "QOR_ALLOW_UNAUTHENTICATED_ENGINE",
    "QOR_BACKEND_PORT",
    "QOR_DISABLE_LEGACY_MIGRATION",
    "QOR_DESKTOP_LIFETIME_PIPE",
    "QOR_DRIVE_DATA_NAMESPACE",
    "QOR_DRIVE_OPTIONAL",
    "QOR_DRIVE_ROOT",
    "QOR_ENGINE_BUILD_ID",
    "QOR_LOCAL_APP_DATA_DIRECTORY",
    "QOR_LOCAL_DATA_ROOT",
    "QOR_MODEL_LIBRARY_ROOT",
    "QOR_PACKAGE_ONLY_MODEL_REGISTRY",
    "QOR_NPU_QAIRT_VERSION",
    "QOR_NPU_SCHEDULER_EXPERIMENTAL",
    "QOR_NPU_SCHEDULER_STAGGER_SECONDS",
    "QOR_RUNTIME_DEPLOYMENT_ROOT",
    "QOR_SYSTEM_RUNTIME_DEPLOYMENT_ROOT",
    "QOR_RUNTIME_SELECTION",
    "QOR_STATE_ROOT",
    "QOR_STORAGE_POLICY",
    "NPU_LOCK_DISABLE",
    "NPU_LOCK_HELD_BY",
    "NPU_LOCK_MUTEX_SUFFIX",
    "NPU_LOCK_OWNER_FILE",
};

}  // namespace

// Only joins paths; nothing is created or checked on disk. A runtime volume mounted at /m gives
// /m/runtimes.
EngineEnvironmentPaths EngineEnvironmentPaths::from_layout(const platform::Layout& layout) {
  EngineEnvironmentPaths paths;
  paths.data_root = layout.data_root;
  paths.state_root = layout.state_dir;
  paths.storage_policy = layout.state_dir / "storage-policy.json";
  paths.runtime_deployment_root = layout.runtimes_dir;
  paths.system_runtime_deployment_root = layout.runtime_volume_mount / "runtimes";
  return paths;
}

void prepare_engine_environment(platform::Environment& environment, const EngineEnvironmentPaths& paths,
                                std::uint16_t port) {
  // Must come first: several names, QOR_BACKEND_PORT among them, are also set below, and a later
  // removal would delete the new values.
  for (std::string_view name : kRemoved) environment.remove(name);
  // An inherited interpreter or Python search path would run code from outside the signed runtime
  // inside the engine.
  platform::remove_inherited_python_settings(environment);
  environment.set("QOR_PACKAGED_RUNTIME", "1");
  environment.set("QOR_APPLICATION_ID", kBundleIdentifier);
  environment.set("QOR_BACKEND_PORT", std::to_string(port));
  environment.set("QOR_LOCAL_APP_DATA_DIRECTORY", kLocalAppDataDirectory);
  environment.set("QOR_LOCAL_DATA_ROOT", paths.data_root.string());
  environment.set("QOR_STATE_ROOT", paths.state_root.string());
  environment.set("QOR_STORAGE_POLICY", paths.storage_policy.string());
  // The model library shares the data root, so both variables must change together if the library
  // ever moves.
  environment.set("QOR_MODEL_LIBRARY_ROOT", paths.data_root.string());
  environment.set("QOR_PACKAGE_ONLY_MODEL_REGISTRY", "1");
  environment.set("QOR_RUNTIME_DEPLOYMENT_ROOT", paths.runtime_deployment_root.string());
  environment.set("QOR_SYSTEM_RUNTIME_DEPLOYMENT_ROOT", paths.system_runtime_deployment_root.string());
  environment.set("QOR_DRIVE_DATA_NAMESPACE", kDriveDataNamespace);
  environment.set("QOR_DISABLE_LEGACY_MIGRATION", "1");
}

}  // namespace qor::app::engine
