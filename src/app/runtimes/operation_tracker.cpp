/*
 * Tracks the single runtime operation the program may run at a time and turns its progress into a
 * polled status and printed lines. begin_runtime_operation puts a shared record in the slot,
 * record_runtime_progress updates that record, runtime_operation_status reads it under both locks,
 * and finish_runtime_operation empties the slot. The runner keeps its own reference, so the record
 * outlives its removal from the slot. Queries differ on a broken slot lock: some report an error,
 * while others read through it or assume the cautious answer.
 */
#include "app/runtimes/operation_tracker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>

#include "app/runtimes/path_redaction.hpp"
#include "core/text.hpp"

namespace qor::app::runtimes {
namespace {

// The array size must match the number of names. A spare element would be an empty view, and
// is_runtime_action would then accept an empty action.
constexpr std::array<std::string_view, 10> kRuntimeActions = {
    "install", "activate", "rollback", "list", "verify", "repair", "uninstall", "inspectPackage", "garbageCollect",
    "installBundledBaseline"};

struct PhasePercent {
  std::string_view operation;
  std::string_view phase;
  std::uint8_t percent;
};

// Looked up by the exact pair, so one phase can stand at different points: "extract" is 28 for
// installBundledBaseline but 40 for install. No pair occurs twice, so the order of the rows does
// not matter.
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

constexpr std::size_t kMaxRuntimeTokenBytes = 96;

bool is_token_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_'; }

// The first maximal run of token characters that begins with "qor-" and fits the limit.
std::optional<std::string_view> first_runtime_token(std::string_view message) {
  // Each run is judged whole: in "see xqor-core qor-web" the run "xqor-core" fails because it
  // starts with "x", and "qor-web" is returned. A run over the limit is skipped, not cut, and the
  // search goes on behind it.
  std::size_t i = 0;
  while (i < message.size()) {
    if (!is_token_char(message[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < message.size() && is_token_char(message[i])) ++i;
    std::string_view run = message.substr(start, i - start);
    if (run.starts_with("qor-") && run.size() <= kMaxRuntimeTokenBytes) return run;
  }
  return std::nullopt;
}

// The phase as received, kept on one line of blank-separated pairs: blanks and control bytes
// become "_" so a relayed text cannot start a line of its own.
std::string line_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the <= 0x20 test. The
    // cast keeps UTF-8 text intact.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) c = '_';
  }
  return out;
}

}  // namespace

bool is_valid_operation_id(std::string_view id) { return is_ascii_word_id(id, 80); }

bool is_runtime_action(std::string_view operation) {
  return std::find(kRuntimeActions.begin(), kRuntimeActions.end(), operation) != kRuntimeActions.end();
}

// "health_check" gives "Health Check": the blank is added only once out holds a word, so leading,
// trailing and repeated separators leave no trace. A phase without letters or digits gives an
// empty string.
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

// then must not lie in the future, since a negative count would wrap to a huge unsigned value.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point then) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count());
}

// For phase "extract", percent 28, 1500 ms and the message "unpacking qor-core", the line holds
// "phase=extract percent=28 elapsed_ms=1500" and ends in "provider=qor-core". Without a token it
// ends in "provider=runtime-baseline". Only phase needs line_safe, because token characters
// include neither blanks nor control bytes.
std::string baseline_progress_line(std::string_view phase, std::uint8_t percent, std::uint64_t elapsed_ms,
                                   std::string_view message) {
  const bool health = phase.find("health") != std::string_view::npos;
  std::string field(health ? "health_gate=" : "provider=");
  if (auto token = first_runtime_token(message)) {
    field += *token;
  } else {
    field += health ? "required-runtime" : "runtime-baseline";
  }
  return "[runtime-bootstrap] state=working phase=" + line_safe(phase) + " percent=" + std::to_string(percent) +
         " elapsed_ms=" + std::to_string(elapsed_ms) + " items_total=" + std::to_string(kBaselineItems) + " " + field;
}

// Redaction and the percent lookup are done before the lock is taken, so a polling reader waits
// only for the move.
void record_runtime_progress(RuntimeOperation& record, std::string_view phase, std::string_view message) {
  RuntimeProgress next{display_phase(phase), redact_path_text(message, kProgressPathFallback),
                       progress_percent(record.operation, phase)};
  // Kept apart because next is moved into the record before the line is printed.
  const std::uint8_t percent = next.percent;
  {
    // The inner block releases the lock before the stream is written, so slow output cannot hold
    // up a status poll. Returning here skips the printed line too.
    auto progress = record.progress.lock();
    if (!progress) return;
    **progress = std::move(next);
  }
  // The line gets the message as received, so a token in it is still found when the stored detail
  // was replaced by the fallback.
  if (record.progress_lines) {
    *record.progress_lines << baseline_progress_line(phase, percent, whole_ms_since(record.started), message)
                           << "\n"
                           << std::flush;
  }
}

RuntimeOperations::RuntimeOperations(std::ostream* baseline_lines)
    : baseline_lines_(baseline_lines ? baseline_lines : &std::cout) {}

Result<std::shared_ptr<RuntimeOperation>> RuntimeOperations::begin_runtime_operation(std::string_view operation_id,
                                                                                     std::string_view operation,
                                                                                     bool mutating) {
  if (!is_valid_operation_id(operation_id)) return fail(std::string(kInvalidOperationId));
  if (!is_runtime_action(operation)) return fail(std::string(kUnsupportedOperation));
  // The lock stays held from the test for a registered operation to the assignment, so two callers
  // cannot both find the slot empty.
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kOperationLockUnavailable));
  if (**slot) return fail(std::string(kAnotherOperation));
  std::ostream* lines = operation == "installBundledBaseline" ? baseline_lines_ : nullptr;
  auto record = std::make_shared<RuntimeOperation>(std::string(operation_id), std::string(operation), mutating, lines);
  **slot = record;
  return record;
}

void RuntimeOperations::finish_runtime_operation(std::string_view operation_id) {
  // The identifier is compared so that a late finish cannot remove a successor. Reading through a
  // broken lock matters because runtime_operation_active does the same and would otherwise go on
  // reporting the finished operation.
  auto slot = slot_.lock_even_if_broken();
  if (*slot && (*slot)->operation_id == operation_id) slot->reset();
}

Result<json::Value> RuntimeOperations::runtime_operation_status(std::string_view operation_id) {
  if (!is_valid_operation_id(operation_id)) return fail(std::string(kInvalidOperationId));
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kOperationLockUnavailable));
  // A reference into the slot, not a copy, so the slot lock must stay held while it is used. The
  // progress lock is then taken second, as the lock order asks.
  const std::shared_ptr<RuntimeOperation>& record = **slot;
  if (!record || record->operation_id != operation_id) {
    json::Object inactive;
    inactive.push_back("active", false);
    return json::Value(std::move(inactive));
  }
  auto progress = record->progress.lock();
  if (!progress) return fail(std::string(kStatusUnavailable));
  json::Object status;
  // The keys are pushed in sorted order by hand; a new key has to go in at its sorted place.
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

// Hands out a shared copy, so the caller can go on using the record after the lock is released,
// even if the operation finishes meanwhile.
Result<std::shared_ptr<RuntimeOperation>> RuntimeOperations::find_runtime_operation(std::string_view operation_id) {
  auto slot = slot_.lock();
  if (!slot) return fail(std::string(kOperationLockUnavailable));
  if (!**slot || (**slot)->operation_id != operation_id) return fail(std::string(kNoLongerActive));
  return **slot;
}

bool RuntimeOperations::runtime_maintenance_active() const {
  auto slot = slot_.lock();
  // With the slot unreadable, the answer is that runtimes are being changed, so a caller holds
  // back and does not proceed on a guess.
  if (!slot) return true;
  return **slot && (**slot)->mutating;
}

bool RuntimeOperations::runtime_operation_active() const {
  return static_cast<bool>(*slot_.lock_even_if_broken());
}

}  // namespace qor::app::runtimes
