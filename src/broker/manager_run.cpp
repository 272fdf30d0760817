#include "broker/manager_run.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "broker/manager_messages.hpp"
#include "broker/protocol/manager_request.hpp"
#include "core/fd_write.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/process/process_env.hpp"
#include "platform/process/process_io.hpp"

namespace qor::broker {
namespace {

constexpr std::chrono::milliseconds kExitPollInterval{25};

platform::SpawnOptions launch_options(const PinnedManager& manager) {
  platform::SpawnOptions options;
  options.program = manager.path;
  options.program_fd = manager.file.get();
  options.working_folder = manager.path.parent_path();
  options.environment = platform::Environment::current();
  platform::remove_inherited_python_settings(options.environment);
  options.std_input = platform::Stdio::pipe();
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return options;
}

Result<platform::Job> start_confined(const PinnedManager& manager) {
  if (!manager.path.has_parent_path() || manager.path.parent_path() == manager.path) {
    return fail(broker_failure("manager has no parent"));
  }
  auto job = platform::Job::start(launch_options(manager));
  if (job) return std::move(*job);
  const Error& e = job.error();
  // The child ends before its program runs when it cannot be confined; nothing is left to kill.
  if (e.is(platform::OsErrorKind::confinement)) {
    return fail(broker_failure("runtime manager could not enter the broker lifetime job: " + errno_text(e.code)));
  }
  return fail(broker_io(e.message));
}

Status write_request(platform::UniqueFd input, std::string_view request) {
  if (!input) return fail(broker_failure("manager stdin is unavailable"));
  auto written = write_all(input.get(), as_bytes(request));
  if (!written) return fail(broker_io(written.error().message));
  return {};  // dropping input closes it: the manager sees the end of its request
}

// Polls for the exit without blocking, the lock held only for each poll, so that a cancellation
// can take it in between.
Result<platform::ExitStatus> wait_manager_exit(ManagerProcess& process) {
  while (true) {
    {
      auto job = process.lock_or("manager process lock is poisoned");
      if (!job) return fail(broker_failure(job.error().message));
      auto ended = (*job)->process().try_wait();
      if (!ended) return fail(broker_io(ended.error().message));
      if (*ended) return **ended;
    }
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

// Ends the manager and everything it started, and reaps it: the job closed early.
void kill_and_reap_manager(ManagerProcess& process) {
  if (auto job = process.lock()) (*job)->close();
}

// The job is closed on every way out; the whole group goes with it.
void close_job(ManagerProcess& process) { (*process.lock_even_if_broken()).close(); }

Result<std::string> diagnostics_of(platform::BackgroundReader& reader) {
  auto joined = reader.join_until(std::chrono::steady_clock::time_point::max());
  if (joined.ending != platform::BackgroundReader::Ending::finished) {
    return fail(broker_failure("manager diagnostics reader panicked"));
  }
  if (!joined.result) return fail(broker_io(joined.result.error().message));
  if (joined.result->truncated) {
    return fail(broker_failure("runtime manager diagnostics exceeded the broker boundary"));
  }
  return std::move(joined.result->bytes);
}

Status check_exit_status(const std::vector<BrokerMessage>& messages, const platform::ExitStatus& status,
                         std::string_view diagnostics) {
  const bool result = terminal_message_type(messages) == "result";
  if (result == status.success()) return {};
  std::string detail(trim_unicode_white_space(lossy_utf8(diagnostics)));
  if (detail.empty()) detail = exit_status_detail(status);
  return fail(manager_fault("runtime manager exit status did not match its terminal message: " + detail));
}

// The part of a run between registration and unregistration.
Result<std::vector<BrokerMessage>> supervise(ManagerProcess& process, platform::UniqueFd output,
                                             platform::UniqueFd error, const ManagerRun& run) {
  auto diagnostics = platform::BackgroundReader::start(std::move(error), kMaxManagerDiagnosticsBytes,
                                                       platform::Overflow::stop);
  if (!diagnostics) {
    kill_and_reap_manager(process);
    return fail(broker_io(diagnostics.error().message));
  }
  auto messages = pump_manager_messages(std::move(output), run.request_id, run.operation, run.sink);
  if (!messages) {
    kill_and_reap_manager(process);
    (void)diagnostics->join_until(std::chrono::steady_clock::time_point::max());
    return fail(std::move(messages).error());
  }
  QOR_TRY(platform::ExitStatus status, wait_manager_exit(process));
  // Whatever the manager left behind goes now, so nothing still holding its standard error can
  // keep the run waiting.
  close_job(process);
  QOR_TRY(std::string stderr_bytes, diagnostics_of(*diagnostics));
  QOR_CHECK(check_exit_status(*messages, status, stderr_bytes));
  return std::move(*messages);
}

}  // namespace

std::string exit_status_detail(const platform::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit code: " + std::to_string(status.code);
}

Result<std::vector<BrokerMessage>> run_manager_operation(ManagerHost& host, const ManagerRun& run) {
  const std::string request = manager_request_text(build_manager_request(run.action, run.store_root, host.publisher_key));
  QOR_TRY(platform::Job started, start_confined(host.manager));
  auto process = std::make_shared<ManagerProcess>(std::move(started));
  // From here on the job is closed on every way out, and the manager with it.
  struct JobCloser {
    ManagerProcess& process;
    ~JobCloser() { close_job(process); }
  } closer{*process};

  platform::UniqueFd input, output, error;
  {
    auto job = process->lock_even_if_broken();
    input = job->process().take_stdin();
    output = job->process().take_stdout();
    error = job->process().take_stderr();
  }
  QOR_CHECK(write_request(std::move(input), request));
  if (!output) return fail(broker_failure("manager stdout is unavailable"));
  if (!error) return fail(broker_failure("manager stderr is unavailable"));

  QOR_CHECK(register_active_manager(host.active_manager, {run.request_id, process, run.requester}));
  auto outcome = supervise(*process, std::move(output), std::move(error), run);
  clear_active_manager(host.active_manager, *process);
  return outcome;
}

}  // namespace qor::broker
