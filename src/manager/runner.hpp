#pragma once
// One run of the runtime manager: read the request whole, check it, build the context, write the
// action's first progress line, call its operation and end with exactly one result or error line.
#include <cstddef>
#include <string_view>

#include "manager/messages.hpp"
#include "manager/operations.hpp"
#include "manager/request.hpp"

namespace qor::manager {

inline constexpr std::size_t kMaxRequestBytes = 1048576;

// How the runner starts an action: the first progress line it writes (none when phase is empty,
// the operation then writes its own) and whether the operation gets the progress writer.
struct DispatchRow {
  std::string_view phase;
  std::string_view message;
  bool writer = false;
};

// By the action's index in Action.
const DispatchRow& dispatch_row(const Action& action);

// The checked request's operation, its first progress line included; its outcome is the run's.
OperationResult dispatch_action(const ManagerContext& context, const Action& action, ProgressWriter& writer);

// Everything after the read: the size, the request, the context, the dispatch.
OperationResult run_request(std::string_view bytes, ProgressWriter& writer);

// The whole run over the given streams; returns the exit status: 0 after a result line, 1 after an
// error line, 2 when the request could not be read or the last line could not be written.
int run(int input_fd, int output_fd, int error_fd);

}  // namespace qor::manager
