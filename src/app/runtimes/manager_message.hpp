#pragma once
// The runtime manager's messages as the desktop program reads them, relayed by the broker inside
// its own envelope: progress, then one result or error.
#include <string>
#include <string_view>
#include <variant>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

inline constexpr std::size_t kMaxManagerTextBytes = 4096;

struct ManagerProgress {
  std::string operation;
  std::string phase;
  std::string message;
};

struct ManagerOutcome {
  json::Value result;
};

// An error line is the manager's error as the studio shows it: "{message} ({code})".
using ManagerMessage = std::variant<ManagerProgress, ManagerOutcome, Error>;

// Reads one manager message, already read as JSON (a broker payload).
Result<ManagerMessage> read_manager_message(json::Value message);

}  // namespace qor::app::runtimes
