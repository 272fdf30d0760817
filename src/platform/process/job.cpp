#include "platform/process/job.hpp"

#include <signal.h>

#include <cerrno>
#include <utility>

namespace qor::platform {

Result<Job> Job::start(SpawnOptions options) {
  options.new_process_group = true;
  options.kill_with_parent = true;
  QOR_TRY(auto process, Process::spawn(options));
  return Job(std::move(process));
}

Job::Job(Job&& other) noexcept
    : process_(std::move(other.process_)), open_(std::exchange(other.open_, false)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    process_ = std::move(other.process_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Status Job::terminate() const {
  if (!open_) return {};
  const pid_t group = process_.pid();
  // Unreaped while open, so the group id is still this child's (see close()).
  if (group > 1 && ::kill(-group, SIGKILL) != 0 && errno != ESRCH) return fail(last_os_error());
  return {};
}

void Job::close() {
  if (!open_) return;
  open_ = false;
  const pid_t group = process_.pid();
  // The child is still unreaped here (waiting never reaps), so its pid, and with it the group id,
  // cannot belong to anyone else yet. Guard anyway: kill(-1) would reach every process.
  if (group > 1) ::kill(-group, SIGKILL);
  process_.reap();
}

}  // namespace qor::platform
