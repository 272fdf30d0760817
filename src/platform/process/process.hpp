#pragma once
// Child processes: started by absolute path without a shell, with an explicit environment and
// standard streams chosen one by one, and held through a pidfd so that waiting for, signalling
// and reaping the child can never hit a process that reused its pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/process/process_env.hpp"

namespace qor::platform {

// Ignores SIGPIPE for the whole process, once: a write to a pipe whose reader has gone then fails
// with EPIPE instead of ending the program. Spawning does it on its own; a program's main may call
// it first. Children get SIGPIPE back at its default before they start.
void ignore_sigpipe();

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { null, pipe, inherit, fd };

  // /dev/null (the default for all three streams).
  static Stdio null() { return Stdio(Kind::null, -1); }
  // A new pipe; the parent's end is handed out by Process::take_stdin() and the like.
  static Stdio pipe() { return Stdio(Kind::pipe, -1); }
  // The same stream as this process.
  static Stdio inherit() { return Stdio(Kind::inherit, -1); }
  // An open descriptor of the caller (a log file, one end of a pipe); borrowed, it stays open in
  // the caller and must stay open until the spawn returns.
  static Stdio file(int fd) { return Stdio(Kind::fd, fd); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct SpawnOptions {
  std::filesystem::path program;            // absolute; run as is, never through a shell or PATH
  // When set, the program run is this open file (borrowed, like Stdio::file), not whatever the path
  // names by then; the path stays argv[0]. A checked file cannot be swapped between check and start.
  int program_fd = -1;
  std::vector<std::string> args;            // argv[1...]; argv[0] is the program path
  std::optional<std::filesystem::path> working_folder;  // unset: this process's folder
  Environment environment;                  // exactly what the child sees; empty means none
  Stdio std_input = Stdio::null();
  Stdio std_output = Stdio::null();
  Stdio std_error = Stdio::null();
  // The child leads a process group of its own (its pid is the group id), so that everything it
  // starts can be signalled together.
  bool new_process_group = false;
  // The child gets SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG): spawn from a
  // thread that outlives the child, not from a short-lived worker.
  bool kill_with_parent = false;
};

// How a child ended: by exit (code) or by a signal (signal != 0).
struct ExitStatus {
  int code = 0;
  int signal = 0;

  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Waiting only observes the end: the child stays unreaped (a zombie holding its
// pid and process group id) until the Process is dropped, so a group kill before that can never
// reach strangers. Dropping reaps at once when the child has ended, else on a background thread;
// it never kills. kill() may be called from another thread while one thread waits.
class Process {
 public:
  // Starts the child and returns once it runs the program. A program that cannot be run
  // (missing, not executable, bad working folder) is an error with the system's text, not an
  // exit code of the child; a child that could not be given its process group or death signal
  // is an error of kind confinement.
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // The parent's ends of the pipes asked for with Stdio::pipe(); empty if none or already taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The exit status if the child has ended, without blocking.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends or the deadline passes (nullopt).
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }
  // Blocks until the child ends.
  Result<ExitStatus> wait();

  // SIGKILL to the child alone; succeeds when the child has already ended.
  Status kill() const { return send_signal(9); }
  Status send_signal(int signal) const;

 private:
  friend class Job;
  Process() = default;
  // Kills nothing; blocks until the child has ended and reaps it.
  void reap();
  void release();

  UniqueFd pidfd_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace qor::platform
