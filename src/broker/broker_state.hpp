#pragma once
// The broker engine's one value: built once when the server starts, shared by every client
// session, the start-up warm-up and the server's stop path. It holds the pinned manager and the
// run in progress, the pinned baseline, the verified catalog cache and the restart checkpoint,
// each mutable part behind its own poisonable lock.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/diagnostics.hpp"
#include "broker/manager_run.hpp"
#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "broker/restart_checkpoint.hpp"
#include "broker/runtime_volume.hpp"
#include "core/guarded.hpp"
#include "core/json_value.hpp"

namespace qor::broker {

// Everything a broker start needs: what the build pins and where this machine keeps things.
struct BrokerSetup {
  std::filesystem::path manager_path;
  std::string manager_pin;          // the SHA-256 the manager must have
  std::string publisher_key;        // the trusted runtime publisher, armored
  std::string bundled_runtime_set;  // the descriptor text of the pinned baseline
  std::filesystem::path state_root;
  std::filesystem::path system_store_root;    // the store on the mounted runtime volume
  std::filesystem::path writable_store_root;  // the data root
  std::shared_ptr<RuntimeVolume> volume;
  CheckpointOpener open_checkpoint;  // none: the broker keeps no restart checkpoint
  Diagnostics diagnostics;
};

class BrokerState {
 public:
  // Verifies the manager pin, makes the writable store's registry and runtimes folder where they
  // are missing, verifies the runtime volume, opens and revalidates the restart checkpoint (its
  // failures are printed, never fatal), verifies the image-bound catalog unless the checkpoint's
  // catalog was reused, and loads the pinned baseline.
  static Result<std::shared_ptr<BrokerState>> start(BrokerSetup setup);

  BrokerState(PinnedManager manager, BrokerSetup setup, std::vector<BundledRuntimePackage> baseline,
              std::unique_ptr<RestartCheckpoint> checkpoint, std::optional<json::Value> image_catalog,
              std::optional<CatalogMessages> cached, bool checkpointed);

  // Writes one diagnostic line.
  void report(std::string_view line) const;

  ManagerHost host;  // the pinned manager, its publisher and the active-manager slot
  const std::vector<BundledRuntimePackage> baseline_packages;
  const std::filesystem::path system_store_root;
  const std::filesystem::path writable_store_root;
  // Absent when it could not be opened at start.
  const std::unique_ptr<RestartCheckpoint> checkpoint;
  // The image-bound system catalog verified at start; absent when the image has none or when the
  // start reused the checkpoint.
  const std::optional<json::Value> image_catalog;

  // The broker catalog lock: the last verified catalog.
  Guarded<std::optional<CatalogMessages>> cached_catalog;
  // The broker checkpoint-state lock: whether the cache is the one the stored checkpoint holds.
  Guarded<bool> catalog_checkpointed;
  // The broker operation lock: whole requests, one after the other.
  Guarded<bool> operation;

  // The status-change second of the newest entry the start made in the writable store, until the
  // first change position has been taken past it. Used and cleared under the operation lock.
  std::optional<std::int64_t> start_writes_second;

 private:
  Diagnostics diagnostics_;
};

inline constexpr const char* kCatalogLockPoisoned = "broker catalog lock is poisoned";
inline constexpr const char* kCheckpointLockPoisoned = "broker checkpoint-state lock is poisoned";
inline constexpr const char* kOperationLockPoisoned = "broker operation lock is poisoned";

}  // namespace qor::broker
