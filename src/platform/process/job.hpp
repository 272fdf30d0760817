#pragma once
// A kill-on-close job: a child tied to the lifetime of its owner. The child leads a process group
// of its own, which everything it starts joins, and gets SIGKILL when its owner dies. Closing the
// job kills the whole group and reaps the child.
//
// Limits: a descendant that leaves the group (setsid, setpgid) escapes the close; when the owner
// dies, the death signal reaches the child alone (its descendants are orphaned, not killed); and
// the death signal follows the spawning *thread*, so start jobs only from threads that outlive
// the child.
#include <sys/types.h>

#include "platform/os_error.hpp"
#include "platform/process/process.hpp"

namespace qor::platform {

class Job {
 public:
  // Spawns the child confined from its first instruction (new process group and parent-death
  // signal are set up before exec, so there is no window outside the job).
  static Result<Job> start(SpawnOptions options);

  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Closes the job.
  ~Job() { close(); }

  Process& process() { return process_; }
  const Process& process() const { return process_; }
  pid_t process_group() const { return process_.pid(); }
  bool is_open() const { return open_; }

  // SIGKILL to every process still in the group, then reaps the child; its exit status stays
  // readable through process().try_wait(). Idempotent; nothing to report, like closing a handle.
  void close();

  // SIGKILL to every process still in the group, without waiting: for stopping a child that
  // another thread waits for. The job stays open (close() still reaps); after close() it does
  // nothing. A group that is already gone is no error.
  Status terminate() const;

 private:
  explicit Job(Process process) : process_(std::move(process)), open_(true) {}
  Process process_;
  bool open_ = false;
};

}  // namespace qor::platform
