/*
 * Decides which of model maintenance, runtime maintenance and generation submission may run
 * together, using flags kept under the coordinator lock. A successful request sets its flag and
 * returns a move-only grant, whose release calls the matching end function to clear it. Links to
 * the runtime client and the engine's reconnect flag add outside conditions to submission, and the
 * runtime client also has a say in whether closing must wait.
 */
#include "app/shell/operation_coordinator.hpp"

#include <utility>

namespace qor::app::shell {
namespace {

const std::atomic<bool> kNeverReconnecting{false};

}  // namespace

CoordinatorGrant::CoordinatorGrant(CoordinatorGrant&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), end_(other.end_) {}

// Releases the grant already held before taking the other's, so its flag is not left set;
// self-assignment must skip this or it would end its own grant.
CoordinatorGrant& CoordinatorGrant::operator=(CoordinatorGrant&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    end_ = other.end_;
  }
  return *this;
}

void CoordinatorGrant::release() {
  // The owner is cleared before the end function runs, so a second release, or one on a moved-from
  // grant, does nothing.
  if (OperationCoordinator* owner = std::exchange(owner_, nullptr)) end_(*owner);
}

ModelMaintenanceGrant::ModelMaintenanceGrant(OperationCoordinator& owner)
    : CoordinatorGrant(owner, &OperationCoordinator::end_model_maintenance) {}

RuntimeMaintenanceGrant::RuntimeMaintenanceGrant(OperationCoordinator& owner)
    : CoordinatorGrant(owner, &OperationCoordinator::end_runtime_maintenance) {}

SubmissionGrant::SubmissionGrant(OperationCoordinator& owner)
    : CoordinatorGrant(owner, &OperationCoordinator::end_submission) {}

OperationCoordinator::OperationCoordinator(CoordinatorLinks links) { connect(std::move(links)); }

void OperationCoordinator::connect(CoordinatorLinks links) {
  // Missing links get inert defaults here, which lets later readers dereference both without a
  // null check.
  if (!links.runtime) links.runtime = std::make_shared<NoRuntimeOperations>();
  if (!links.engine_reconnect) links.engine_reconnect = &kNeverReconnecting;
  std::lock_guard lock(links_mutex_);
  links_ = std::move(links);
}

CoordinatorLinks OperationCoordinator::links() const {
  std::lock_guard lock(links_mutex_);
  return links_;
}

// Reserves in two steps: the maintenance flag first, then the model operation flag. The
// coordinator lock is dropped in between, because the lock order puts the model operation lock
// first; the flag already set keeps competing requests out meanwhile.
Result<ModelMaintenanceGrant> OperationCoordinator::acquire_model_maintenance() {
  {
    auto grants = coordinator_.lock();
    if (!grants) return fail(std::string(kCoordinatorUnavailable));
    Grants& g = **grants;
    if (g.model_maintenance || g.runtime_maintenance) return fail(std::string(kMaintenanceBusy));
    if (g.generation_submitting) return fail(std::string(kSubmissionPending));
    g.model_maintenance = true;
  }
  auto active = model_operation_active_.lock();
  if (!active) {
    clear_model_maintenance();
    return fail(std::string(kModelLockPoisoned));
  }
  if (**active) {
    // Rolled back while the model operation lock is still held: that is the lock order.
    clear_model_maintenance();
    return fail(std::string(kModelOperationBusy));
  }
  **active = true;
  return ModelMaintenanceGrant(*this);
}

void OperationCoordinator::clear_model_maintenance() {
  if (auto grants = coordinator_.lock()) (*grants)->model_maintenance = false;
}

// The maintenance flag falls last, so a new request arriving between the two steps is still
// refused as busy.
void OperationCoordinator::end_model_maintenance(OperationCoordinator& self) {
  if (auto active = self.model_operation_active_.lock()) **active = false;
  self.clear_model_maintenance();
}

Result<RuntimeMaintenanceGrant> OperationCoordinator::acquire_runtime_maintenance(bool mutating) {
  auto grants = coordinator_.lock();
  if (!grants) return fail(std::string(kCoordinatorUnavailable));
  Grants& g = **grants;
  if (g.model_maintenance || g.runtime_maintenance) return fail(std::string(kMaintenanceBusy));
  // A non-mutating operation may start during a submission: with generation_submitting true,
  // mutating false is granted and mutating true is refused.
  if (mutating && g.generation_submitting) return fail(std::string(kSubmissionPending));
  g.runtime_maintenance = true;
  g.runtime_maintenance_mutating = mutating;
  return RuntimeMaintenanceGrant(*this);
}

void OperationCoordinator::end_runtime_maintenance(OperationCoordinator& self) {
  if (auto grants = self.coordinator_.lock()) {
    (*grants)->runtime_maintenance = false;
    (*grants)->runtime_maintenance_mutating = false;
  }
}

Result<SubmissionGrant> OperationCoordinator::admit_generation_submission() {
  // Copied before the coordinator lock is taken, so the links lock is never nested inside it here.
  CoordinatorLinks linked = links();
  auto grants = coordinator_.lock();
  if (!grants) return fail(std::string(kCoordinatorUnavailable));
  // Both outside answers are read before any check, under the coordinator lock.
  const bool reconnecting = linked.engine_reconnect->load(std::memory_order_acquire);
  const bool runtime_changing = linked.runtime->runtime_maintenance_active();
  Grants& g = **grants;
  if (reconnecting) return fail(std::string(kEngineNotReconnected));
  if (g.model_maintenance) return fail(std::string(kModelMaintenanceBlocksGeneration));
  // Non-mutating runtime maintenance alone does not block a submission; the runtime client's own
  // report does, whatever the flags say.
  if (g.runtime_maintenance_mutating || runtime_changing) {
    return fail(std::string(kRuntimeMaintenanceBlocksGeneration));
  }
  if (g.generation_submitting) return fail(std::string(kAnotherSubmission));
  g.generation_submitting = true;
  return SubmissionGrant(*this);
}

void OperationCoordinator::end_submission(OperationCoordinator& self) {
  if (auto grants = self.coordinator_.lock()) (*grants)->generation_submitting = false;
}

// Reads the flags even where an ordinary lock would fail, so a close is still held back. Any
// runtime maintenance counts here, mutating or not.
std::optional<std::string> OperationCoordinator::close_block_reason() {
  if (*model_operation_active_.lock_even_if_broken()) return std::string(kModelOperationFinishing);
  if (coordinator_.lock_even_if_broken()->runtime_maintenance) return std::string(kRuntimeOperationFinishing);
  // No lock of ours is held across the question to the runtime client.
  if (links().runtime->runtime_operation_active()) return std::string(kRuntimeOperationFinishing);
  return std::nullopt;
}

}  // namespace qor::app::shell
