#pragma once
// The referee between model and LoRA maintenance, runtime maintenance and the
// submission of a generation: only one maintenance operation at a time, and never a maintenance
// that changes what a submission relies on while one is in flight. The same state decides whether
// the main window may close and the application may exit.
//
// Two locks, each with a broken mark: the model operation lock (a model or LoRA operation runs)
// and the coordinator lock (which grants are out). Lock order: the model operation lock, then the
// coordinator lock, then the runtime client's operation lock. Each is held for a few field reads
// and writes only, so any thread may call in, the event-loop thread included.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/runtime_flags.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kCoordinatorUnavailable = "The operation coordinator is unavailable.";
inline constexpr std::string_view kMaintenanceBusy = "Another model or runtime maintenance operation is active.";
inline constexpr std::string_view kSubmissionPending = "A generation is being submitted. Wait for its queue status.";
inline constexpr std::string_view kModelLockPoisoned = "The model operation lock was poisoned.";
inline constexpr std::string_view kModelOperationBusy = "Another model install, repair, or uninstall is already active.";
inline constexpr std::string_view kEngineNotReconnected =
    "The runtime selection changed, but the engine has not reconnected yet. Restart the app before generating.";
inline constexpr std::string_view kModelMaintenanceBlocksGeneration =
    "Model maintenance is active. Wait for it to finish before starting a generation.";
inline constexpr std::string_view kRuntimeMaintenanceBlocksGeneration =
    "Runtime maintenance is active. Wait for it to finish before starting a generation.";
inline constexpr std::string_view kAnotherSubmission = "Another generation request is still being submitted.";
inline constexpr std::string_view kModelOperationFinishing = "A model install or removal is still finishing.";
inline constexpr std::string_view kRuntimeOperationFinishing = "A runtime operation is still finishing.";

// What the coordinator reads outside its own state.
struct CoordinatorLinks {
  // The runtime client's two questions; unset: no runtime operation ever runs.
  std::shared_ptr<const RuntimeOperationFlags> runtime{};
  // The engine-reconnect flag, owned by the engine supervision; unset: never set.
  const std::atomic<bool>* engine_reconnect = nullptr;
};

class OperationCoordinator;

// A grant that ends when it is released or destroyed, exactly once. Move-only.
class CoordinatorGrant {
 public:
  CoordinatorGrant(CoordinatorGrant&& other) noexcept;
  CoordinatorGrant& operator=(CoordinatorGrant&& other) noexcept;
  CoordinatorGrant(const CoordinatorGrant&) = delete;
  CoordinatorGrant& operator=(const CoordinatorGrant&) = delete;
  ~CoordinatorGrant() { release(); }

  // Ends the grant now; the destructor then does nothing.
  void release();

 protected:
  using EndFn = void (*)(OperationCoordinator&);
  CoordinatorGrant(OperationCoordinator& owner, EndFn end) : owner_(&owner), end_(end) {}

 private:
  OperationCoordinator* owner_;
  EndFn end_;
};

// Model or LoRA maintenance; releasing it lets the next maintenance or generation in.
class ModelMaintenanceGrant final : public CoordinatorGrant {
  friend class OperationCoordinator;
  explicit ModelMaintenanceGrant(OperationCoordinator& owner);
};

// Runtime maintenance; releasing it clears the runtime fields.
class RuntimeMaintenanceGrant final : public CoordinatorGrant {
  friend class OperationCoordinator;
  explicit RuntimeMaintenanceGrant(OperationCoordinator& owner);
};

// A generation submission in flight; releasing it lets the next one in.
class SubmissionGrant final : public CoordinatorGrant {
  friend class OperationCoordinator;
  explicit SubmissionGrant(OperationCoordinator& owner);
};

class OperationCoordinator {
 public:
  explicit OperationCoordinator(CoordinatorLinks links = {});
  OperationCoordinator(const OperationCoordinator&) = delete;
  OperationCoordinator& operator=(const OperationCoordinator&) = delete;

  // Replaces the links (done once while the program is wired); the links in use.
  void connect(CoordinatorLinks links);
  CoordinatorLinks links() const;

  // Model or LoRA maintenance, held until the grant is released or destroyed; the end never
  // fails, and a broken lock keeps its field set.
  Result<ModelMaintenanceGrant> acquire_model_maintenance();
  // Runtime maintenance; `mutating` when the operation changes runtimes.
  Result<RuntimeMaintenanceGrant> acquire_runtime_maintenance(bool mutating);
  // Admits one generation submission; the caller holds the grant until the engine answered.
  Result<SubmissionGrant> admit_generation_submission();
  // Why the main window may not close and the application may not exit, or none. Reads through
  // broken locks and never fails.
  std::optional<std::string> close_block_reason();

  // Marks a lock broken, as a holder that failed while holding it does.
  void mark_model_operation_lock_broken() { model_operation_active_.mark_broken(); }
  void mark_coordinator_lock_broken() { coordinator_.mark_broken(); }

 private:
  friend class ModelMaintenanceGrant;
  friend class RuntimeMaintenanceGrant;
  friend class SubmissionGrant;

  struct Grants {
    bool model_maintenance = false;
    bool runtime_maintenance = false;
    bool runtime_maintenance_mutating = false;
    bool generation_submitting = false;
  };

  // Takes back model maintenance; a broken coordinator lock keeps it.
  void clear_model_maintenance();
  static void end_model_maintenance(OperationCoordinator& self);
  static void end_runtime_maintenance(OperationCoordinator& self);
  static void end_submission(OperationCoordinator& self);

  Guarded<bool> model_operation_active_{false};
  Guarded<Grants> coordinator_{};
  mutable std::mutex links_mutex_;
  CoordinatorLinks links_;
};

}  // namespace qor::app::shell
