#include "app/runtimes/operation_tracker.hpp"

#include <algorithm>
#include <array>

#include "app/runtimes/path_redaction.hpp"
#include "core/text.hpp"

namespace qor::app::runtimes {
namespace {

constexpr std::array<std::string_view, 10> kRuntimeActions = {
    "install", "activate", "rollback", "list", "verify", "repair", "uninstall", "inspectPackage", "garbageCollect",
    "installBundledBaseline"};

struct PhasePercent {
  std::string_view operation;
  std::string_view phase;
  std::uint8_t percent;
};

constexpr PhasePercent kPhasePercents[] = {
    {"installBundledBaseline", "verify", 8},
    {"installBundledBaseline", "extract", 28},
    {"installBundledBaseline", "publish", 52},
    {"installBundledBaseline", "catalog", 72},
    {"installBundledBaseline", "health", 86},
    {"install", "verify", 10},
    {"install", "extract", 40},
    {"install", "publish", 72},
    {"install", "catalog", 92},
    {"activate", "health", 55},
    {"activate", "catalog", 15},
    {"verify", "verify", 25},
    {"inspectPackage", "verify", 25},
    {"list", "catalog", 50},
    {"repair", "repair", 40},
    {"rollback", "rollback", 45},
    {"uninstall", "uninstall", 45},
    {"garbageCollect", "collect", 45},
};

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_operation_id(std::string_view id) { return is_ascii_word_id(id, 80); }

bool is_runtime_action(std::string_view operation) {
  return std::find(kRuntimeActions.begin(), kRuntimeActions.end(), operation) != kRuntimeActions.end();
}

std::string display_phase(std::string_view phase) {
  std::string out;
  std::size_t i = 0;
  while (i < phase.size()) {
    if (!is_ascii_alnum(phase[i])) {
      ++i;
      continue;
    }
    if (!out.empty()) out.push_back(' ');
    out.push_back(ascii_upper(phase[i++]));
    while (i < phase.size() && is_ascii_alnum(phase[i])) out.push_back(phase[i++]);
  }
  return out;
}

std::uint8_t progress_percent(std::string_view operation, std::string_view phase) {
  if (phase == "cancelling") return 5;
  for (const PhasePercent& entry : kPhasePercents) {
    if (entry.operation == operation && entry.phase == phase) return entry.percent;
  }
  return 5;
}

void record_runtime_progress(RuntimeOperation& record, std::string_view phase, std::string_view message) {
  RuntimeProgress next{display_phase(phase), redact_path_text(message, kProgressPathFallback),
                       progress_percent(record.operation, phase)};
  auto progress = record.progress.lock();
  if (!progress) return;
  **progress = std::move(next);
}

Result<std::shared_ptr<RuntimeOperation>> RuntimeOperations::begin_runtime_operation(std::string_view operation_id,
                                                                                     std::string_view operation,
                                                                                     bool mutating) {
  if (!is_valid_operation_id(operation_id)) return fail(std::string(kInvalidOperationId));
  if (!is_runtime_action(operation)) return fail(std::string(kUnsupportedOperation));
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kOperationLockUnavailable));
  if (**slot) return fail(std::string(kAnotherOperation));
  auto record = std::make_shared<RuntimeOperation>(std::string(operation_id), std::string(operation), mutating);
  **slot = record;
  return record;
}

void RuntimeOperations::finish_runtime_operation(std::string_view operation_id) {
  auto slot = slot_.lock_even_if_broken();
  if (*slot && (*slot)->operation_id == operation_id) slot->reset();
}

Result<json::Value> RuntimeOperations::runtime_operation_status(std::string_view operation_id) {
  if (!is_valid_operation_id(operation_id)) return fail(std::string(kInvalidOperationId));
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kOperationLockUnavailable));
  const std::shared_ptr<RuntimeOperation>& record = **slot;
  if (!record || record->operation_id != operation_id) {
    json::Object inactive;
    inactive.push_back("active", false);
    return json::Value(std::move(inactive));
  }
  auto progress = record->progress.lock();
  if (!progress) return fail(std::string(kStatusUnavailable));
  json::Object status;
  status.push_back("active", true);
  status.push_back("cancelling", record->cancel_requested.load(std::memory_order_acquire));
  status.push_back("detail", (*progress)->detail);
  status.push_back("mutating", record->mutating);
  status.push_back("operation", record->operation);
  status.push_back("operationId", record->operation_id);
  status.push_back("percent", static_cast<unsigned>((*progress)->percent));
  status.push_back("phase", (*progress)->phase);
  return json::Value(std::move(status));
}

Result<std::shared_ptr<RuntimeOperation>> RuntimeOperations::find_runtime_operation(std::string_view operation_id) {
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kOperationLockUnavailable));
  if (!**slot || (**slot)->operation_id != operation_id) return fail(std::string(kNoLongerActive));
  return **slot;
}

bool RuntimeOperations::runtime_maintenance_active() const {
  auto slot = slot_.lock();
  if (!slot) return true;
  return **slot && (**slot)->mutating;
}

bool RuntimeOperations::runtime_operation_active() const {
  return static_cast<bool>(*slot_.lock_even_if_broken());
}

}  // namespace qor::app::runtimes
