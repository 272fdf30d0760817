#pragma once
// The desktop program's one runtime operation at a time: its record, registered in one slot behind
// the runtime operation lock, the progress the front end polls, and the two questions the operation
// coordinator asks (is an operation registered, does it change runtimes).
//
// Lock order: the coordinator's lock, then the runtime operation lock, then a record's own locks
// (progress, broker request). The operation lock is held only to check-and-set, compare or copy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/runtime_flags.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "core/guarded.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

inline constexpr std::string_view kInvalidOperationId = "The runtime operation identifier is invalid.";
inline constexpr std::string_view kUnsupportedOperation = "The runtime operation is not supported.";
inline constexpr std::string_view kOperationLockUnavailable = "The runtime operation lock is unavailable.";
inline constexpr std::string_view kAnotherOperation = "Another runtime operation is already active.";
inline constexpr std::string_view kStatusUnavailable = "The runtime operation status is unavailable.";
inline constexpr std::string_view kNoLongerActive = "That runtime operation is no longer active.";

// 1 to 80 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_operation_id(std::string_view id);
// One of the ten runtime actions, exactly as written.
bool is_runtime_action(std::string_view operation);

struct RuntimeProgress {
  std::string phase = "Starting";
  std::string detail = "Preparing the verified runtime manager";
  std::uint8_t percent = 0;
};

// One registered operation, shared by the slot, the runner or executor and a cancelling command;
// it lives until its last holder lets go.
struct RuntimeOperation {
  RuntimeOperation(std::string id, std::string action, bool changes_runtimes, std::ostream* lines = nullptr)
      : operation_id(std::move(id)), operation(std::move(action)), mutating(changes_runtimes), progress_lines(lines) {}

  const std::string operation_id;
  const std::string operation;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const bool mutating;
  Guarded<RuntimeProgress> progress;
  // The identifier of the broker request in flight.
  Guarded<std::optional<std::string>> broker_request_id;
  // Set once by a cancel, never cleared; read with acquire ordering.
  std::atomic<bool> cancel_requested{false};
  // Where a bundled-baseline install prints a line per progress update; none for other actions.
  std::ostream* const progress_lines;
};

// The size of the bundled baseline, which every baseline progress line reports.
inline constexpr std::size_t kBaselineItems = broker::kBundledPackageCount;

// Stores the display form of phase, the detail (without paths) and the percent for the record's
// operation. A broken progress lock drops the update. A baseline install also prints its line.
void record_runtime_progress(RuntimeOperation& record, std::string_view phase, std::string_view message);

// The words of phase (split at every byte that is not an ASCII letter or digit), each with its
// first character in upper case, joined by single spaces.
std::string display_phase(std::string_view phase);

// The percent the front end shows for phase (as received) of operation; 5 for any other pair.
std::uint8_t progress_percent(std::string_view operation, std::string_view phase);

// Whole milliseconds of the monotonic clock since then, truncated: the durations of the headless
// bootstrap's lines.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point then);

// The headless line of one baseline progress update, without its line end:
// "[runtime-bootstrap] state=working phase=<phase> percent=<p> elapsed_ms=<e> items_total=6 <field>",
// the field naming the first runtime token of message ("qor-" and at most 96 bytes of A-Z, a-z,
// 0-9, "-", ".", "@", "_") under "health_gate" when phase holds "health", else "provider".
std::string baseline_progress_line(std::string_view phase, std::uint8_t percent, std::uint64_t elapsed_ms,
                                   std::string_view message);

class RuntimeOperations final : public shell::RuntimeOperationFlags {
 public:
  // baseline_lines receives the lines of a bundled-baseline install (standard output when unset).
  explicit RuntimeOperations(std::ostream* baseline_lines = nullptr);

  // Registers the one operation; refused while another is registered.
  Result<std::shared_ptr<RuntimeOperation>> begin_runtime_operation(std::string_view operation_id,
                                                                    std::string_view operation, bool mutating);
  // Removes the registered operation when its identifier is operation_id; reads through a broken
  // lock.
  void finish_runtime_operation(std::string_view operation_id);
  // {"active": false}, or the registered operation's progress with its keys sorted.
  Result<json::Value> runtime_operation_status(std::string_view operation_id);
  // The registered operation named operation_id, for a cancel.
  Result<std::shared_ptr<RuntimeOperation>> find_runtime_operation(std::string_view operation_id);

  bool runtime_maintenance_active() const override;
  bool runtime_operation_active() const override;

  // As a holder that failed while holding the lock does.
  void mark_operation_lock_broken() { slot_.mark_broken(); }

 private:
  std::ostream* const baseline_lines_;
  mutable Guarded<std::shared_ptr<RuntimeOperation>> slot_{};
};

}  // namespace qor::app::runtimes
