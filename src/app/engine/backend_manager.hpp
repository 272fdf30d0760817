#pragma once
// The engine supervisor. The engine's port may be free, held by the engine this program
// launched, by one left over from an earlier run or build, or by a foreign program; the supervisor
// finds out which, then reuses the engine, stops an idle one and launches a fresh one, or refuses
// with a sentence that tells the user what to do. It never kills a process: an idle engine of
// this application is only asked to shut down.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/engine/engine_launch.hpp"
#include "app/engine/engine_probe.hpp"
#include "app/engine/engine_status.hpp"
#include "app/engine/runtime_catalog.hpp"
#include "core/guarded.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr std::chrono::milliseconds kReadinessWait{10'000};
inline constexpr std::chrono::milliseconds kReadinessStep{150};
// Leads the engine log's line about a failed start-up start.
inline constexpr std::string_view kEngineStartFailed = "[start-up] The engine could not be started: ";

// The engine this program last launched or adopted after checking its runtime selection.
struct EngineIdentity {
  std::optional<std::uint64_t> registry_generation;
  std::string engine_build_id;
  std::string runtime_fingerprint;
  bool operator==(const EngineIdentity&) const = default;
};

// What ensure_running answers.
struct EngineLaunchResult {
  bool started = false;
  std::string url;
  std::string engine_build_id;
  std::string runtime_fingerprint;
  std::optional<std::uint64_t> runtime_registry_generation;
  // After a launch only.
  std::optional<std::filesystem::path> backend;
  std::optional<std::filesystem::path> log;
  std::optional<std::filesystem::path> python;

  // {ok, started, url, engineBuildId, runtimeFingerprint, runtimeRegistryGeneration[, backend,
  // log, python]}
  json::Value to_json() const;
};

struct BackendSettings {
  EngineLaunchSettings launch{};
  // Unset: the development source with no active runtime.
  std::shared_ptr<RuntimeCatalogSource> catalog{};
  // The bytecode clean-up's count line goes here; unset: standard error.
  std::ostream* err = nullptr;
  // The engine-reconnect flag: set (release) by a runtime change before it restarts the engine,
  // cleared whenever the supervisor reuses or launches an engine of the current selection; while
  // set, new generations are refused (acquire load). Unset: a flag of the supervisor's own.
  std::atomic<bool>* reconnect_flag = nullptr;
  std::chrono::milliseconds readiness_wait = kReadinessWait;
};

class BackendManager {
 public:
  explicit BackendManager(BackendSettings settings);
  BackendManager(const BackendManager&) = delete;
  BackendManager& operator=(const BackendManager&) = delete;

  // Reuses a matching engine or launches one; blocks for the whole procedure. Overlapping calls
  // wait for one another, so a second caller sees the engine the first one launched.
  Result<EngineLaunchResult> ensure_running();

  // After a runtime change: stops an idle engine of this application, then ensure_running.
  Result<EngineLaunchResult> restart_after_runtime_change();

  // The recorded identity when it matches the status and build_id, else none.
  std::optional<EngineIdentity> matches_running_engine(const EngineStatus& status, std::string_view build_id);

  // Replaces the recorded identity with the catalog's generation and fingerprint and build_id.
  void record_launch(std::string_view build_id, const RuntimeLaunchCatalog& catalog);

  std::optional<EngineIdentity> identity();

  // The exit's stop sequence; outcomes are ignored.
  void stop_at_exit();

  const EngineContact& contact() const { return settings_.launch.contact; }
  const EngineFolders& folders() const { return settings_.launch.folders; }

 private:

  Status stop_idle_engine();
  Result<EngineLaunchResult> launch_and_wait(const RuntimeLaunchCatalog& catalog, const std::filesystem::path& script,
                                             const std::string& build_id);
  EngineLaunchResult result(bool started, const std::string& build_id, const std::string& fingerprint,
                            std::optional<std::uint64_t> generation) const;
  void clear_reconnect_flag();
  std::string already_used() const;
  std::string already_accepting() const;

  BackendSettings settings_;
  std::atomic<bool> own_reconnect_flag_{false};
  Guarded<std::monostate> launch_guard_;
  Guarded<std::optional<EngineChild>> child_slot_;
  Guarded<std::optional<EngineIdentity>> identity_slot_;
};

// The bodies of the blocking tasks that run the supervisor: the command's recovery, the runtime
// change's restart, and the start-up start, which nobody waits for: its failure is written to the
// engine log.
Result<EngineLaunchResult> ensure_backend_task(BackendManager& manager);
Result<EngineLaunchResult> restart_engine_task(BackendManager& manager);
void engine_start_thread(BackendManager& manager);

}  // namespace qor::app::engine
