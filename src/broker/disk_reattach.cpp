/*
 * Runs an external attach program as a job to reattach or detach the runtime disk, passing the
 * open image as its standard input. Both entry points go through run_attach_program, which starts
 * the job, polls it until it exits or the deadline passes, and closes it. They differ in their
 * arguments and in the text for a non-zero exit; reattaching also compares the image path with the
 * pinned one before anything is started.
 */
#include "broker/disk_reattach.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/protocol/runtime_volume_release.hpp"
#include "broker/trusted_program.hpp"
#include "platform/process/job.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStartFailed = "Could not start runtime disk recovery: ";

Result<platform::Job> start_attach_program(const AttachProgram& program, std::vector<std::string> args, int image_fd) {
  // An empty path means there is no program to run, and program.unavailable carries the reason.
  if (program.path.empty()) return fail(std::string(kStartFailed) + program.unavailable);
  platform::SpawnOptions options;
  options.program = program.path;
  options.args = std::move(args);
  options.environment = platform::Environment::current();
  options.std_input = platform::Stdio::file(image_fd);
  // Owns the checked file until Job::start has returned. The options hold only its raw descriptor,
  // which would be closed too early if this lived inside the block below.
  std::optional<platform::OpenFile> checked;
  if (program.trusted_install) {
    auto opened = open_trusted_program(program.path);
    if (!opened) return fail(std::string(kStartFailed) + opened.error().message);
    // Two outcomes refuse the program: an error while opening it, and an empty value for a file
    // that does not meet the ownership rule.
    if (!*opened) {
      return fail(std::string(kStartFailed) + "the attach program " + program.path.native() +
                  " is not a regular file that only root can change");
    }
    checked = std::move(*opened);
    options.program_fd = checked->fd.get();
  }
  auto job = platform::Job::start(std::move(options));
  if (!job) {
    const Error& e = job.error();
    // Confinement failures get their own text, so that they can be told from a program that could
    // not be started.
    if (e.is(platform::OsErrorKind::confinement)) {
      return fail("Could not confine runtime disk recovery: " + e.message);
    }
    return fail(std::string(kStartFailed) + e.message);
  }
  return std::move(*job);
}

// Runs the program to its end within the deadline; refused is the text of a non-zero exit status.
Status run_attach_program(const ReattachSetup& setup, std::vector<std::string> args, int image_fd,
                          std::string_view refused) {
  QOR_TRY(platform::Job job, start_attach_program(setup.program, std::move(args), image_fd));

  // Closing the job on every way out also ends whatever the program left running.
  const Clock::time_point deadline = Clock::now() + setup.timing.deadline;
  // The exit status is looked at before the deadline, so a program that ended during the last
  // sleep still counts as finished. The deadline runs from after the start and can be overrun by
  // about one poll interval.
  while (true) {
    auto ended = job.process().try_wait();
    if (!ended) {
      job.close();
      return fail("Could not wait for runtime disk recovery: " + ended.error().message);
    }
    if (*ended) {
      job.close();
      if ((*ended)->success()) return {};
      return fail(std::string(refused));
    }
    if (Clock::now() >= deadline) {
      job.close();
      return fail("Runtime disk recovery timed out.");
    }
    std::this_thread::sleep_for(setup.timing.poll);
  }
}

}  // namespace

Status reattach_runtime_disk(const ReattachSetup& setup, const fs::path& image_path, int image_fd) {
  QOR_TRY(fs::path pinned, bundled_runtime_image_path(setup.release, setup.runtime_volumes_dir));
  // The paths are compared as written, without resolving anything: a spelling with an extra "."
  // component is refused even if it leads to the same file.
  if (image_path != pinned) return fail("Runtime disk recovery requires the exact pinned image.");
  return run_attach_program(setup, {image_path.native()}, image_fd,
                            "The protected runtime disk could not be reattached read-only. Run Runtime Repair.");
}

Status detach_runtime_disk(const ReattachSetup& setup, const fs::path& image_path, int image_fd,
                           std::uint64_t mount_id) {
  // The mount id is passed as decimal text after the path, so the order of these arguments is part
  // of the program's command line.
  return run_attach_program(setup, {"--detach", image_path.native(), std::to_string(mount_id)}, image_fd,
                            "The refused runtime disk could not be detached.");
}

}  // namespace qor::broker
