/*
 * Tracks a running install through one optional handle behind a lock. Beginning an install stores
 * a handle in the slot and returns a hold with a copy; both copies point to the same shared state.
 * The worker writes progress there and reads the cancel flag, while status and cancel requests
 * reach it through the slot. Destroying the hold empties the slot, and a later install can begin.
 */
#include "app/models/install_status.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/text.hpp"

namespace qor::app::models {

bool is_valid_install_id(std::string_view install_id) { return is_ascii_word_id(install_id, 80); }

ModelInstallHold::ModelInstallHold(ModelInstallSlot& slot, ModelInstallHandle handle,
                                     shell::ModelMaintenanceGrant admission)
    : slot_(&slot), handle_(std::move(handle)), admission_(std::move(admission)) {}

// The source's slot becomes null, so only the new hold empties the slot when destroyed.
ModelInstallHold::ModelInstallHold(ModelInstallHold&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      handle_(std::move(other.handle_)),
      admission_(std::move(other.admission_)) {}

ModelInstallHold::~ModelInstallHold() {
  // The slot first; the admission ends after this body, as the member goes.
  if (slot_) slot_->finish_model_install(handle_.install_id);
}

Result<ModelInstallHold> ModelInstallSlot::begin_model_install(std::string_view install_id) {
  if (!is_valid_install_id(install_id)) return fail(std::string(kInstallIdInvalid));
  // Held in a local until the hold takes it over, so each refusal below gives it back on return.
  QOR_TRY(shell::ModelMaintenanceGrant admission, coordinator_.acquire_model_maintenance());
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kInstallerLockPoisoned));
  if ((**slot).has_value()) return fail(std::string(kAnotherInstall));
  ModelInstallHandle handle{std::string(install_id), std::make_shared<ModelInstallShared>()};
  **slot = handle;
  // The temporary hold is moved into the result and destroyed while the slot's lock is still held.
  // Its null slot pointer keeps its destructor from calling finish_model_install, which would lock
  // again and clear the new install.
  return ModelInstallHold(*this, std::move(handle), std::move(admission));
}

void ModelInstallSlot::finish_model_install(std::string_view install_id) {
  if (auto slot = slot_.lock()) {
    // The id is compared so that finishing one install cannot clear another.
    if (**slot && (**slot)->install_id == install_id) (**slot).reset();
  }
}

Result<json::Value> ModelInstallSlot::get_model_install_status(std::string_view install_id) {
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kInstallerLockPoisoned));
  // An empty slot and a different id give the same answer, so a poll after the install has ended
  // is not an error.
  if (!**slot || (**slot)->install_id != install_id) {
    json::Object inactive;
    inactive.push_back("active", false);
    return json::Value(std::move(inactive));
  }
  const ModelInstallHandle& handle = ***slot;
  ModelInstallProgress progress;
  {
    // The status is copied in its own scope, so the worker waits only for the copy and not for the
    // JSON to be built.
    auto status = handle.shared->status.lock();
    if (!status) return fail(std::string(kStatusLockPoisoned));
    progress = **status;
  }
  json::Object out;
  out.push_back("active", true);
  out.push_back("cancelling", handle.cancelling());
  out.push_back("detail", progress.detail);
  out.push_back("installId", handle.install_id);
  out.push_back("percent", progress.percent);
  out.push_back("phase", progress.phase);
  return json::Value(std::move(out));
}

Result<json::Value> ModelInstallSlot::cancel_model_install(std::string_view install_id) {
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kInstallerLockPoisoned));
  // Only a flag is set below; the install stops when the worker next checks it.
  if (!**slot || (**slot)->install_id != install_id) return fail(std::string(kInstallNotActive));
  (**slot)->shared->cancel.store(true, std::memory_order_release);
  json::Object out;
  out.push_back("cancelling", true);
  out.push_back("ok", true);
  return json::Value(std::move(out));
}

Status report_model_install_progress(const ModelInstallHandle& handle, std::string_view phase, std::string_view detail,
                                     std::uint64_t done, std::uint64_t total, std::uint8_t base, std::uint8_t span) {
  QOR_CHECK(check_model_install_cancelled(handle));
  // done is capped at total. With base 10, span 80, done 50 and total 200 the fraction is 0.25,
  // scaled is 20 and the percent is 30.
  const double fraction =
      total == 0 ? 1.0 : static_cast<double>(std::min(done, total)) / static_cast<double>(total);
  // std::round halves away from zero; the product never leaves 0..255.
  const auto scaled = static_cast<unsigned>(std::clamp(std::round(span * fraction), 0.0, 255.0));
  // Added as unsigned and capped before narrowing: a sum of 300 cut to eight bits would show as
  // 44.
  const unsigned sum = base + scaled;
  auto status = handle.shared->status.lock();
  if (!status) return fail(std::string(kStatusLockPoisoned));
  (*status)->phase = std::string(phase);
  (*status)->detail = std::string(detail);
  (*status)->percent = static_cast<std::uint8_t>(std::min(sum, 100U));
  return {};
}

// Takes no lock, so it can be called often between steps of the work.
Status check_model_install_cancelled(const ModelInstallHandle& handle) {
  if (handle.cancelling()) return fail(std::string(kInstallCancelled));
  return {};
}

}  // namespace qor::app::models
