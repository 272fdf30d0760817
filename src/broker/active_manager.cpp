/*
 * Keeps the record of the one running manager and kills that manager on request. The slot lock
 * covers just the record, while the process has a lock of its own, so a caller can copy the record
 * out and then terminate the process without holding the slot.
 */
#include "broker/active_manager.hpp"

namespace qor::broker {
namespace {

constexpr const char* kSlotPoisoned = "active manager lock is poisoned";

}  // namespace

Status register_active_manager(ActiveManagerSlot& slot, ActiveManager record) {
  auto held = slot.lock();
  if (!held) return fail(broker_failure(kSlotPoisoned));
  if (**held) return fail(broker_failure("another manager process is already active"));
  **held = std::move(record);
  return {};
}

void clear_active_manager(ActiveManagerSlot& slot, const ManagerProcess& process) {
  auto held = slot.lock_even_if_broken();
  // Matched by address, so a run that finishes late cannot empty a slot that already holds another
  // run's record.
  if (*held && (*held)->process.get() == &process) held->reset();
}

Result<std::optional<ActiveManager>> active_manager_record(ActiveManagerSlot& slot) {
  auto held = slot.lock();
  if (!held) return fail(broker_failure(kSlotPoisoned));
  return **held;
}

Status terminate_manager(ManagerProcess& process) {
  auto job = process.lock_or("manager process lock is poisoned");
  if (!job) return fail(broker_failure(job.error().message));
  auto killed = (*job)->terminate();
  if (!killed) return fail(broker_io(killed.error().message));
  return {};
}

}  // namespace qor::broker
