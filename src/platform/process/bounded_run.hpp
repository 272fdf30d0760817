#pragma once
// Running a child to its end with a deadline: it leads a process group of its own, its output and
// diagnostics are captured up to a limit each, and when it ends or the deadline passes the whole
// group is killed and reaped, so a lingering descendant holds nothing of ours.
#include <chrono>

#include "platform/os_error.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_io.hpp"

namespace qor::platform {

struct BoundedRun {
  ExitStatus status;  // meaningless when timed_out
  CapturedOutput output;
  bool timed_out = false;
};

// options' standard output and error are replaced by pipes; its input stays as given. A child that
// cannot be started is the spawn's error.
Result<BoundedRun> run_bounded(SpawnOptions options, std::chrono::steady_clock::duration limit,
                               std::size_t capture_limit = 1 << 20);

}  // namespace qor::platform
