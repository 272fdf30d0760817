/*
 * Runs a converter script as a child process, reports its progress lines as they arrive and reads
 * its result from the same output. The calling thread reads standard output while a background
 * reader takes standard error, so both pipes are drained at once. After the output ends, the child
 * is waited for, the group is killed and the error reader joined, and only then are the exit
 * status and the kept text judged. One deadline, fixed before the start, bounds these waits.
 * RunningConverter owns the job and the error reader, so early returns from the read loop clean up
 * too.
 */
#include "app/conversion/converter_run.hpp"

#include <optional>
#include <utility>

#include "core/text.hpp"
#include "platform/process/job.hpp"
#include "platform/process/process_io.hpp"
#include "platform/process/process_lines.hpp"

namespace qor::app::conversion {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExcessive = "The trusted LoRA converter produced excessive output.";
constexpr const char* kDeadline = "The trusted LoRA converter did not finish within 30 minutes.";

// A line that is not a progress record is no error: it gives no point, and the caller keeps it for
// the result reader in either case.
std::optional<ConversionProgress> progress_point(const std::string& line, std::uint64_t expected_total) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto parsed = formats::parse_converter_progress(line, expected_total);
  if (!parsed) return std::nullopt;
  // The points run from 10 to 70 percent: 105 of 210 factors give 10 + 105 * 60 / 210 = 40, and
  // the division rounds down.
  const std::string counts = std::to_string(parsed->completed) + " of " + std::to_string(parsed->total);
  // completed <= total <= the family's factor count, so the product cannot overflow.
  return ConversionProgress{"convert-factors", "Converting factors (" + counts + ")",
                            10 + parsed->completed * 60 / parsed->total, parsed->completed, parsed->total};
}

// The run's child and its error reader: whatever way the run ends, the group is killed, the child
// reaped and the reader waited for no later than the deadline.
class RunningConverter {
 public:
  RunningConverter(platform::Job job, platform::BackgroundReader errors,
                   std::chrono::steady_clock::time_point deadline)
      : job_(std::move(job)), errors_(std::move(errors)), deadline_(deadline) {}

  platform::Job& job() { return job_; }

  // Kills the group, reaps the child, then waits for the error reader until the deadline.
  platform::BackgroundReader::BoundedJoin finish() {
    // The group is killed before the join because a live process that holds the error pipe open
    // would keep the reader waiting until the deadline.
    job_.close();
    joined_ = true;
    return errors_.join_until(deadline_);
  }

  ~RunningConverter() {
    // Reached when a return skipped finish; the reader's outcome no longer matters then, only that
    // the child and the reader are dealt with.
    if (!joined_) (void)finish();
  }

  // A copy would close the same job and join the same reader twice.
  RunningConverter(const RunningConverter&) = delete;
  RunningConverter& operator=(const RunningConverter&) = delete;

 private:
  platform::Job job_;
  platform::BackgroundReader errors_;
  std::chrono::steady_clock::time_point deadline_;
  bool joined_ = false;
};

}  // namespace

Result<platform::SpawnOptions> converter_spawn_options(const ConverterCall& call, const ConverterSettings& settings) {
  const fs::path folder = call.script.parent_path();
  // The script's folder becomes the working folder, so a bare "convert.py", whose parent path is
  // empty, is refused, and so is a path that ends in a separator.
  if (folder.empty() || !call.script.has_filename()) return fail("The trusted converter directory is invalid.");
  platform::SpawnOptions options;
  options.program = call.interpreter;
  options.args = {"-B",
                  call.script.string(),
                  "--source",
                  call.source.string(),
                  "--expected-sha256",
                  call.source_sha256,
                  "--lora-id",
                  call.lora_id,
                  "--staging-root",
                  call.staging_folder.string()};
  options.working_folder = folder;
  options.environment = settings.inherited;
  // Has the same effect as -B, but is also inherited by Python processes the script may start.
  // Both variables are set before the engine's policy is applied, so the policy has the last word.
  options.environment.set("PYTHONDONTWRITEBYTECODE", "1");
  // Python buffers standard output in blocks when it goes to a pipe; without this, progress lines
  // would arrive late and in bursts.
  options.environment.set("PYTHONUNBUFFERED", "1");
  // The converter is a Python helper like the engine: the same variables are removed and set, so
  // nothing inherited loads code from outside the signed runtime.
  engine::prepare_engine_environment(options.environment, settings.paths, settings.port);
  // A script that reads its input gets end of file at once instead of waiting for it.
  options.std_input = platform::Stdio::null();
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return options;
}

Result<formats::ConverterResult> run_lora_converter(const ConverterCall& call, const ConverterSettings& settings,
                                                    const ConversionProgressSink& progress) {
  QOR_TRY(platform::SpawnOptions options, converter_spawn_options(call, settings));
  // Taken before the start, so the time spent starting the child counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + settings.deadline;
  auto job = platform::Job::start(std::move(options));
  if (!job) return fail("Could not start the trusted LoRA converter: " + job.error().message);
  // Both streams are taken out while the job is still held here; below, it is moved into the
  // RunningConverter.
  platform::UniqueFd output = job->process().take_stdout();
  if (!output) return fail("The trusted LoRA converter did not expose its output.");
  platform::UniqueFd error = job->process().take_stderr();
  if (!error) return fail("The trusted LoRA converter did not expose its error output.");
  auto errors = platform::BackgroundReader::start(std::move(error), kConverterOutputLimit, platform::Overflow::stop);
  if (!errors) return fail("Could not read the trusted LoRA converter errors: " + errors.error().message);
  // From here on, each return runs the destructor, which kills the group and joins the error
  // reader.
  RunningConverter run(std::move(job).value(), std::move(errors).value(), deadline);

  platform::LineReader reader(std::move(output), kConverterReadBuffer);
  reader.set_deadline(deadline);
  std::string kept;
  while (true) {
    // Bytes are counted as they arrive: no line is held beyond one byte past what is left.
    auto next = reader.next(kConverterOutputLimit - kept.size() + 1);
    if (!next) {
      if (reader.timed_out()) return fail(kDeadline);
      return fail("Could not read the trusted LoRA converter: " + next.error().message);
    }
    if (!*next) break;
    const platform::LineReader::Line& line = **next;
    if (line.end == platform::LineReader::End::too_long || line.bytes.size() > kConverterOutputLimit - kept.size()) {
      return fail(kExcessive);
    }
    // The sink may be empty, so it is tested before the call. It runs on this thread between
    // reads, so a slow sink holds up the reading of output.
    if (auto point = progress_point(line.bytes, call.family.factor_count); point && progress) progress(*point);
    // Progress lines are kept as well, so they count towards the limit and are part of the text
    // given to read_converter_result.
    kept += line.bytes;
  }
  reader.close();

  // The end of output does not prove that the child has exited, since it may close the stream and
  // go on working; hence a wait of its own under the same deadline.
  auto waited = run.job().process().wait_until(deadline);
  // Only a wait that ran out of time returns here. A wait that failed is reported further down,
  // after finish has killed the group and joined the reader.
  if (waited && !waited->has_value()) return fail(kDeadline);
  auto joined = run.finish();
  using Ending = platform::BackgroundReader::Ending;
  // The group is dead by now, so a reader still running at the deadline means that something
  // outside it holds the error pipe open.
  if (joined.ending == Ending::running) return fail(kDeadline);
  if (joined.ending == Ending::faulted) return fail("The trusted LoRA converter error reader stopped unexpectedly.");
  if (!waited) return fail("Could not finish the trusted LoRA converter: " + waited.error().message);
  if (!joined.result) return fail("Could not read the trusted LoRA converter errors: " + joined.result.error().message);
  if (kept.size() > kConverterOutputLimit || joined.result->truncated) return fail(kExcessive);
  // The exit status is checked before the kept text is parsed, so a result record printed by a run
  // that then failed is not accepted.
  if (!(*waited)->success()) {
    return fail(
        "LoRA conversion failed. The source may not satisfy the exact target, shape, rank, dtype, or finite-value "
        "contract.");
  }
  const formats::ConverterExpectations expected{std::string(call.family.model_family), call.contract_id,
                                                call.family.rank_class, call.source_sha256, call.source_bytes,
                                                call.family.factor_count};
  return formats::read_converter_result(kept, expected);
}

}  // namespace qor::app::conversion
