#pragma once
// The one model package install that may run at a time: the slot that records it,
// the status the worker updates and the page polls, and the cancel request. Lock order: the
// installer lock (the slot), then the status lock; the worker takes only the status lock, and the
// cancel flag is an atomic outside both.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/operation_coordinator.hpp"
#include "core/guarded.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::models {

inline constexpr std::string_view kInstallCancelled = "Model installation was cancelled.";
inline constexpr std::string_view kInstallIdInvalid = "The model installation identifier is invalid.";
inline constexpr std::string_view kInstallerLockPoisoned = "The model installer lock was poisoned.";
inline constexpr std::string_view kStatusLockPoisoned = "The model installer status lock was poisoned.";
inline constexpr std::string_view kAnotherInstall = "Another model package installation is already active.";
inline constexpr std::string_view kInstallNotActive = "That model package installation is no longer active.";

struct ModelInstallProgress {
  std::string phase = "Starting";
  std::string detail = "Preparing package verification";
  std::uint8_t percent = 0;
};

// What every copy of one install's handle shares.
struct ModelInstallShared {
  std::atomic<bool> cancel{false};
  Guarded<ModelInstallProgress> status;
};

struct ModelInstallHandle {
  std::string install_id;
  std::shared_ptr<ModelInstallShared> shared;

  bool cancelling() const { return shared->cancel.load(std::memory_order_acquire); }
};

// 1 to 80 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_valid_install_id(std::string_view install_id);

class ModelInstallSlot;

// One install's hold on the slot and on model maintenance. When it is destroyed the slot is emptied
// (when it still holds this install), then the maintenance is released. Move-only.
class ModelInstallHold {
 public:
  ModelInstallHold(ModelInstallHold&& other) noexcept;
  ModelInstallHold& operator=(ModelInstallHold&&) = delete;
  ModelInstallHold(const ModelInstallHold&) = delete;
  ModelInstallHold& operator=(const ModelInstallHold&) = delete;
  ~ModelInstallHold();

  const ModelInstallHandle& handle() const { return handle_; }

 private:
  friend class ModelInstallSlot;
  ModelInstallHold(ModelInstallSlot& slot, ModelInstallHandle handle, shell::ModelMaintenanceGrant admission);

  ModelInstallSlot* slot_;
  ModelInstallHandle handle_;
  shell::ModelMaintenanceGrant admission_;
};

class ModelInstallSlot {
 public:
  explicit ModelInstallSlot(shell::OperationCoordinator& coordinator) : coordinator_(coordinator) {}
  ModelInstallSlot(const ModelInstallSlot&) = delete;
  ModelInstallSlot& operator=(const ModelInstallSlot&) = delete;

  // Checks the id, admits model maintenance, then takes the slot; every refusal after the
  // admission hands the maintenance back. The hold gives both back.
  Result<ModelInstallHold> begin_model_install(std::string_view install_id);
  // {"active": false}, or the slot's install with its phase, detail, percent and cancel flag.
  Result<json::Value> get_model_install_status(std::string_view install_id);
  // Sets the cancel flag of the running install with this id: {"cancelling": true, "ok": true}.
  Result<json::Value> cancel_model_install(std::string_view install_id);

  // As a holder that failed while holding the installer lock leaves it.
  void mark_installer_lock_broken() { slot_.mark_broken(); }

 private:
  friend class ModelInstallHold;
  // Empties the slot when it holds this id.
  void finish_model_install(std::string_view install_id);

  shell::OperationCoordinator& coordinator_;
  Guarded<std::optional<ModelInstallHandle>> slot_;
};

// Replaces the status with phase, detail and base + span * done / total (rounded, capped at 100;
// a total of 0 counts as all done), unless the install is cancelling: then nothing changes and
// the answer is "Model installation was cancelled.".
Status report_model_install_progress(const ModelInstallHandle& handle, std::string_view phase, std::string_view detail,
                                     std::uint64_t done, std::uint64_t total, std::uint8_t base, std::uint8_t span);

// "Model installation was cancelled." once the install is cancelling.
Status check_model_install_cancelled(const ModelInstallHandle& handle);

}  // namespace qor::app::models
