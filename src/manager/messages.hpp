#pragma once
// The lines the runtime manager writes on its standard output: progress while an operation runs,
// then one result or one error. Each line is one compact JSON object with its members in a fixed
// order, the result's objects sorted by key, ended by a line feed and written at once.
#include <string>
#include <string_view>
#include <variant>

#include "core/json_value.hpp"
#include "manager/manager_error.hpp"
#include "platform/os_error.hpp"

namespace qor::manager {

inline constexpr std::string_view kMessageFormat = "qorruntime-manager-message";
inline constexpr std::uint32_t kMessageFormatVersion = 1;

struct ManagerMessage {
  struct Progress {
    std::string operation;  // the request's action word
    std::string phase;
    std::string message;
  };
  struct Outcome {
    json::Value result;
  };
  // An error becomes an error line: its code and its display text.
  std::variant<Progress, Outcome, Error> body;

  static ManagerMessage progress(std::string_view operation, std::string_view phase, std::string_view message) {
    return {Progress{std::string(operation), std::string(phase), std::string(message)}};
  }
  static ManagerMessage result(json::Value value) { return {Outcome{std::move(value)}}; }
  static ManagerMessage error(const Error& e) { return {e}; }
};

// The program's standard output, held by the runner for the whole run; operations that report
// progress borrow it. Nothing else writes there.
class ProgressWriter {
 public:
  explicit ProgressWriter(int fd) : fd_(fd) {}
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  // Writes the whole line; nothing is buffered, so a line is delivered when this returns.
  Status write_line(std::string_view line);

 private:
  int fd_;
};

// The line's exact bytes, line feed included.
std::string encode_manager_message(const ManagerMessage& message);

Status write_manager_message(ProgressWriter& writer, const ManagerMessage& message);

// A progress line; a failed write is the Io error that ends the caller's work.
Status emit_progress(ProgressWriter& writer, std::string_view operation, std::string_view phase,
                     std::string_view message);

// The two phase words of a baseline-bundle install, fixed at 7 characters when compiled.
class BaselinePhase {
 public:
  consteval BaselinePhase(const char (&word)[8]) : word_(word, 7) {}
  std::string_view word() const { return word_; }

 private:
  std::string_view word_;
};

Status emit_baseline_progress(ProgressWriter& writer, std::string_view operation, BaselinePhase phase,
                              std::string_view message);

}  // namespace qor::manager
