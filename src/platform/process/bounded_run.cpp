#include "platform/process/bounded_run.hpp"

#include <utility>

#include "platform/process/job.hpp"

namespace qor::platform {
namespace {

// How long the readers may take to see the end of their streams once the group is gone: a
// descendant that left the group may still hold a pipe open, and is not waited for.
constexpr std::chrono::seconds kReaderBound{5};

// What a reader got, or nothing when it was still reading at the bound.
Result<Captured> finish(BackgroundReader& reader, std::chrono::steady_clock::time_point bound) {
  auto joined = reader.join_until(bound);
  if (joined.ending == BackgroundReader::Ending::running) return Captured{};
  return std::move(joined.result);
}

}  // namespace

Result<BoundedRun> run_bounded(SpawnOptions options, std::chrono::steady_clock::duration limit,
                               std::size_t capture_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  options.std_output = Stdio::pipe();
  options.std_error = Stdio::pipe();
  QOR_TRY(Job job, Job::start(std::move(options)));
  QOR_TRY(BackgroundReader output, BackgroundReader::start(job.process().take_stdout(), capture_limit, Overflow::drain));
  QOR_TRY(BackgroundReader error, BackgroundReader::start(job.process().take_stderr(), capture_limit, Overflow::drain));
  auto waited = job.process().wait_until(deadline);
  // At its end or at the deadline the whole group goes, so nothing it started keeps running.
  job.close();
  const auto bound = std::chrono::steady_clock::now() + kReaderBound;
  BoundedRun run;
  QOR_TRY(run.output.output, finish(output, bound));
  QOR_TRY(run.output.error, finish(error, bound));
  if (!waited) return fail(std::move(waited).error());
  if (!waited->has_value()) {
    run.timed_out = true;
    return run;
  }
  run.status = **waited;
  return run;
}

}  // namespace qor::platform
