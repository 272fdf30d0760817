/*
 * Runs a program with both output streams piped, capturing each up to a limit and then waiting for
 * its end.
 */
#include "platform/bounded_run.hpp"

#include <utility>

#include "platform/job.hpp"

namespace qor::platform {

OsResult<BoundedRun> run_bounded(SpawnOptions options, std::chrono::steady_clock::duration limit,
                                 std::size_t capture_limit) {
  // Taken before the start, so launching, reading and waiting all draw on the one limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  options.std_output = Stdio::pipe();
  options.std_error = Stdio::pipe();
  QOR_TRY(Job job, Job::start(std::move(options)));
  CaptureLimits limits;
  limits.output = capture_limit;
  limits.error = capture_limit;
  limits.deadline = deadline;
  auto captured = capture_output(job.process().take_stdout(), job.process().take_stderr(), limits);
  BoundedRun run;
  if (captured) run.output = std::move(captured).value();
  std::optional<ExitStatus> ended;
  // Streams can close while the process still runs, so it gets whatever time is left.
  if (!run.output.timed_out) {
    auto waited = job.process().wait_until(deadline);
    if (waited && waited->has_value()) ended = **waited;
  }
  job.close();
  if (!captured) return fail(std::move(captured).error());
  if (!ended) {
    // What was captured is still returned; status stays unset.
    run.timed_out = true;
    return run;
  }
  run.status = *ended;
  return run;
}

}  // namespace qor::platform
