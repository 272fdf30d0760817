/*
 * Starts a deployed runtime's entry point with a harmless probe command and decides from its exit
 * status and output whether the runtime works. HealthGate::run takes the entry point and probe
 * kind from the allowlist, launches the program in a job with both output streams piped, and polls
 * it against a deadline. Two background readers drain the pipes meanwhile. Once the probe has
 * ended, the job is closed, the readers are joined within a bound, and only a successful exit
 * leads on to check_health_output, which picks the check belonging to the probe kind.
 */
#include "manager/health_gate.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "manager/health_scripts.hpp"
#include "platform/process/job.hpp"
#include "platform/process/process_env.hpp"
#include "platform/process/process_io.hpp"

namespace qor::manager {
namespace {

using Clock = std::chrono::steady_clock;
using platform::BackgroundReader;

Error gate_error(std::string text) { return health_gate_failed(std::move(text)); }

// Encodes the names as one JSON array so that any number of modules fits in a single argument: a
// and b become ["a","b"], and no modules become [].
std::string module_list_json(std::span<const std::string_view> modules) {
  json::Writer w;
  w.begin_array();
  for (std::string_view name : modules) w.string(name);
  w.end_array();
  return std::move(w).take();
}

// With -c the JSON list reaches the script as sys.argv[1]. -I isolates Python from the user's site
// folder and makes it ignore PYTHON variables, so bytecode writing has to be turned off by -B
// here; the environment variable alone would not reach this interpreter.
std::vector<std::string> python_arguments(std::string_view script, std::span<const std::string_view> modules) {
  return {"-I", "-B", "-c", std::string(script), module_list_json(modules)};
}

// The deployment and the entry point's path joined by one "/"; the entry path's own separators
// stay as they are.
std::filesystem::path probe_program(const std::filesystem::path& deployment, std::string_view entry_path) {
  // Joined as text: /s/d and /s/d/ with bin/python both give /s/d/bin/python. The path type's own
  // operator would let an absolute entry path replace the deployment folder.
  std::string text = deployment.native();
  if (text.empty() || text.back() != '/') text.push_back('/');
  text.append(entry_path);
  return text;
}

// The probe's two output streams, each drained on a thread of its own.
struct ProbeReaders {
  BackgroundReader output;
  BackgroundReader error;
};

// Both pipes must be read while the probe runs, or it could block on a full one and never exit.
// Only kHealthKeptBytes are kept per stream; with Overflow::drain the rest is still read and
// dropped, so a talkative probe is not held up.
Result<ProbeReaders> start_readers(platform::UniqueFd output, platform::UniqueFd error) {
  QOR_TRY(BackgroundReader out_reader,
          BackgroundReader::start(std::move(output), kHealthKeptBytes, platform::Overflow::drain, kHealthReadBytes));
  QOR_TRY(BackgroundReader err_reader,
          BackgroundReader::start(std::move(error), kHealthKeptBytes, platform::Overflow::drain, kHealthReadBytes));
  return ProbeReaders{std::move(out_reader), std::move(err_reader)};
}

// The kept bytes of one stream once its reader has ended, by the bound.
Result<std::string> joined(BackgroundReader& reader, Clock::time_point bound, HealthStream stream) {
  // A reader still running at the bound means that something holds the write end open, which is an
  // error even if the probe itself has exited. A finished reader may still carry a read error,
  // which is looked at after the switch.
  BackgroundReader::BoundedJoin join = reader.join_until(bound);
  const bool out = stream == HealthStream::stdout_stream;
  switch (join.ending) {
    case BackgroundReader::Ending::faulted: return fail(health_reader_panicked(stream));
    case BackgroundReader::Ending::running:
      return fail(gate_error(out ? "runtime health stdout stayed open after the probe ended"
                                 : "runtime health stderr stayed open after the probe ended"));
    case BackgroundReader::Ending::finished: break;
  }
  if (!join.result) return fail(io_failed(join.result.error()));
  return std::move(join.result->bytes);
}

// Ends a probe that is given up on: its whole group killed, its readers waited for by the bound,
// whatever they bring discarded.
void abandon(platform::Job& job, ProbeReaders& readers, std::chrono::milliseconds reader_bound) {
  // Closing comes first: killing the group closes its pipe ends, which lets the readers reach the
  // end of their streams. Both waits share one bound, so together they take no longer than
  // reader_bound.
  job.close();
  const Clock::time_point bound = Clock::now() + reader_bound;
  (void)readers.output.join_until(bound);
  (void)readers.error.join_until(bound);
}

const json::Value* member(const json::Object& o, std::string_view key) { return o.find(key); }

// A missing member or one of another type gives false instead of an error, so callers can chain
// these tests into one verdict.
bool string_is(const json::Object& o, std::string_view key, std::string_view expected) {
  const json::Value* v = member(o, key);
  return v && v->if_string() && *v->if_string() == expected;
}

// An integer written without fraction or exponent, at least (or exactly) the given value.
bool integer_is(const json::Object& o, std::string_view key, std::uint64_t expected) {
  const json::Value* v = member(o, key);
  return v && v->if_unsigned() && *v->if_unsigned() == expected;
}

bool integer_at_least(const json::Object& o, std::string_view key, std::uint64_t least) {
  const json::Value* v = member(o, key);
  return v && v->if_unsigned() && *v->if_unsigned() >= least;
}

// One JSON object, or the caller's invalid and not-an-object texts. A member given twice keeps its
// last value.
Result<json::Object> report_object(std::string_view text, std::string_view invalid, std::string_view not_object) {
  auto value = json::parse(text, json::ParseOptions{.duplicates = json::DuplicateKeys::keep_last});
  if (!value) return fail(gate_error(std::string(invalid) + value.error().message));
  json::Object* object = value->if_object();
  if (!object) return fail(gate_error(std::string(not_object)));
  return std::move(*object);
}

Status check_stack_report(const StackHealthContract& contract, std::string_view text) {
  QOR_TRY(json::Object report, report_object(text, "runtime stack health output is invalid: ",
                                             "runtime stack health output is not an object"));
  // The size test makes the match exact: seven members are named, so with all of them present
  // there is no room for an extra one. The versions are compared as text with the contract,
  // without allowing for a newer or equivalent version.
  const bool matches = report.size() == 7 && string_is(report, "format", "qor-python-stack-health") &&
                       integer_is(report, "formatVersion", 1) && string_is(report, "python", contract.python) &&
                       string_is(report, "machine", contract.machine) &&
                       string_is(report, "onnxruntime", contract.onnxruntime) &&
                       string_is(report, "onnxruntimeQnn", contract.onnxruntime_qnn) &&
                       string_is(report, "qnnHtpDll", contract.qnn_htp_dll);
  if (!matches) {
    return fail(gate_error("runtime Python, architecture, ONNX Runtime, onnxruntime-qnn, or QNN DLL version does not "
                           "match the signed contract"));
  }
  return {};
}

Status check_video_report(std::string_view text) {
  QOR_TRY(json::Object report,
          report_object(text, "video codec health output is invalid: ", "video codec health output is not an object"));
  // Nine members are named and nine must be there. All have fixed values except bytes, which has a
  // lower limit: 33 passes and 32 does not.
  const bool matches = report.size() == 9 && string_is(report, "format", "qor-video-encoder-result") &&
                       integer_is(report, "formatVersion", 1) && string_is(report, "codec", "h264-mediafoundation") &&
                       string_is(report, "container", "mp4") && integer_is(report, "width", 64) &&
                       integer_is(report, "height", 64) && integer_is(report, "frames", 8) &&
                       integer_is(report, "fps", 8) && integer_at_least(report, "bytes", 33);
  if (!matches) return fail(gate_error("video codec health output did not match the signed contract"));
  return {};
}

// A "version:" line (leading white space allowed) and "arm64" anywhere.
Status check_version_report(std::string_view text) {
  bool version_line = false;
  // Tries line by line until one matches. For "x\r\n version: 2" the first line ends at 2 and
  // loses its carriage return, the next starts at 3 and matches after trimming. A last line
  // without a newline is also tried, and since start moves past the end afterwards, the loop ends
  // for empty text too.
  for (std::size_t start = 0; start <= text.size() && !version_line;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    version_line = trim_unicode_white_space_start(line).starts_with("version:");
    start = end + 1;
  }
  if (!version_line || text.find("arm64") == std::string_view::npos) {
    return fail(gate_error("caption runtime health output did not report an arm64 build"));
  }
  return {};
}

}  // namespace

// Chooses the command line by probe kind. Only the two Python probes carry a script and a module
// list; the last return serves the version probe.
std::vector<std::string> probe_arguments(const HealthProbe& probe) {
  if (const auto* p = std::get_if<probe::ImportModules>(&probe)) return python_arguments(kImportProbeScript, p->modules);
  if (const auto* p = std::get_if<probe::StackReport>(&probe)) return python_arguments(kStackReportScript, p->modules);
  if (std::holds_alternative<probe::SelfTest>(probe)) return {"--self-test"};
  return {"--version"};
}

platform::Environment probe_environment() {
  // Starts from the manager's own environment, so the probe keeps ordinary settings such as PATH.
  // The inherited Python settings are removed before the loop, so the removal cannot take away the
  // Python variable set there.
  platform::Environment env = platform::Environment::current();
  platform::remove_inherited_python_settings(env);
  for (std::string_view name :
       {"PYTHONDONTWRITEBYTECODE", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "DIFFUSERS_OFFLINE", "HF_HUB_DISABLE_TELEMETRY"}) {
    env.set(name, "1");
  }
  // By convention a single asterisk exempts all hosts from proxying.
  env.set("NO_PROXY", "*");
  return env;
}

std::string exit_status_text(const platform::ExitStatus& status) {
  // A signal takes precedence over the code: signal 9 gives "signal: 9", while a normal exit with
  // 3 gives "exit code: 3".
  return status.signal != 0 ? "signal: " + std::to_string(status.signal) : "exit code: " + std::to_string(status.code);
}

// Judges one stream only: standard error for the version probe, standard output for the others.
// What the other stream holds does not affect the verdict here. The encoding is checked before
// trimming, so the checks that follow work on valid text.
Status check_health_output(const AllowlistEntry& entry, std::string_view output, std::string_view error) {
  const bool version = std::holds_alternative<probe::Version>(entry.probe);
  std::string_view judged = version ? error : output;
  if (!is_valid_utf8(judged)) return fail(gate_error("runtime health output is not UTF-8"));
  judged = trim_unicode_white_space(judged);
  if (std::holds_alternative<probe::ImportModules>(entry.probe)) {
    // An exact match apart from surrounding white space, so a module that prints something of its
    // own while being imported fails the probe.
    if (judged != "PYTHON_IMPORT_OK") return fail(gate_error("runtime import returned unexpected output"));
    return {};
  }
  if (const auto* stack = std::get_if<probe::StackReport>(&entry.probe)) return check_stack_report(stack->contract, judged);
  if (std::holds_alternative<probe::SelfTest>(entry.probe)) return check_video_report(judged);
  return check_version_report(judged);
}

// Runs one probe from launch to verdict. It blocks the caller until the probe ends or the deadline
// passes, plus at most the bound for the readers.
Status HealthGate::run(const store::CatalogEntry& entry) const {
  // Comes first because the allowlist entry supplies the program path, the arguments and later the
  // expected output; a runtime that is not on the list is never started.
  QOR_TRY(const AllowlistEntry* allowed, check_manager_allowlist(entry.manifest));
  const std::filesystem::path program = probe_program(entry.deployment_path, allowed->entry_point.path);
  if (!program.has_parent_path()) return fail(invalid_request("runtime entry point has no parent"));

  platform::SpawnOptions options;
  options.program = program;
  options.args = probe_arguments(allowed->probe);
  options.working_folder = program.parent_path();
  options.environment = probe_environment();
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  // A process group of its own, killed with this process: whatever the probe starts ends with it,
  // so nothing it leaves behind keeps this activation (and the registry lock it holds) waiting.
  auto job = platform::Job::start(std::move(options));
  if (!job) return fail(gate_error("could not launch " + program.string() + ": " + job.error().message));

  platform::UniqueFd output_pipe = job->process().take_stdout();
  platform::UniqueFd error_pipe = job->process().take_stderr();
  if (!output_pipe) return fail(gate_error("runtime health stdout was not captured"));
  if (!error_pipe) return fail(gate_error("runtime health stderr was not captured"));
  auto readers = start_readers(std::move(output_pipe), std::move(error_pipe));
  if (!readers) return fail(io_failed(readers.error()));

  // The clock starts once the probe is launched and both readers run, so launching does not count
  // towards the limit.
  const Clock::time_point deadline = Clock::now() + timing_.deadline;
  platform::ExitStatus status;
  while (true) {
    // There are three answers: an error, an empty value while the probe runs, or its exit status.
    // Asking before the deadline is tested means a probe that has already ended is judged by its
    // result even if the deadline has just passed.
    auto ended = job->process().try_wait();
    if (!ended) {
      abandon(*job, *readers, timing_.reader_bound);
      return fail(gate_error("could not inspect runtime health process: " + ended.error().message));
    }
    if (*ended) {
      status = **ended;
      break;
    }
    // The same instant serves the deadline test and the next wait, which is cut off at the
    // deadline: with a poll of 50 ms and 30 ms left, it waits at most 30 ms.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      abandon(*job, *readers, timing_.reader_bound);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing_.deadline).count();
      return fail(gate_error("runtime health gate timed out after " + std::to_string(seconds) + " seconds"));
    }
    // Wakes at once when the probe ends; a failure here shows again in the next exit query.
    (void)job->process().wait_until(std::min(now + timing_.poll, deadline));
  }

  // A background child the probe left holding a pipe would keep the readers waiting for ever.
  job->close();
  // One bound for both streams, so time spent waiting for the first is taken from the second.
  const Clock::time_point bound = Clock::now() + timing_.reader_bound;
  // Both streams are collected before the exit status is looked at, since a failed probe is
  // explained by its standard error. A stream that cannot be collected is therefore reported in
  // place of the exit status.
  QOR_TRY(std::string output, joined(readers->output, bound, HealthStream::stdout_stream));
  QOR_TRY(std::string error, joined(readers->error, bound, HealthStream::stderr_stream));

  if (status.success()) return check_health_output(*allowed, output, error);
  // The error bytes come from the probe and need not be UTF-8, so they are converted with loss
  // instead of being refused; otherwise the reason for the failure could be missing from the
  // message.
  return fail(gate_error("runtime health check failed with " + exit_status_text(status) + ": " +
                         std::string(trim_unicode_white_space(lossy_utf8(error)))));
}

}  // namespace qor::manager
