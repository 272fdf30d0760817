#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "platform/threads/detached_thread.hpp"

namespace qor::platform {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

namespace {

// Where the child failed before its program ran; reported through the error pipe.
enum class ChildStep : int { parent_link = 1, group, stdio, working_folder, exec };

// What the child writes to the error pipe: the step that failed and its errno.
struct ChildReport {
  int step;
  int err;
};

// Everything the child needs, prepared before the fork: between fork and exec the child makes
// system calls only (no allocation, no locks), as another thread may have held any lock.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;
  int stdio[3] = {-1, -1, -1};  // source for fd 0, 1, 2; -1 leaves it as inherited
  int error_fd = -1;
  int program_fd = -1;             // run this open file instead of the path
  bool program_fd_survives = false;  // a "#!" script: its interpreter opens /dev/fd/N after exec
  pid_t parent = 0;
  bool new_group = false;
  bool kill_with_parent = false;
  int max_fd = 0;  // for closing descriptors when close_range is missing
};

[[noreturn]] void child_fail(int error_fd, ChildStep step, int err) {
  const ChildReport report{static_cast<int>(step), err};
  ssize_t n;
  do {
    n = ::write(error_fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Moves fd above the standard three so that placing one stream cannot overwrite another's source.
bool lift(int& fd) {
  if (fd < 0 || fd >= 3) return true;
  fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return fd >= 0;
}

void close_from(int first, int last, int max_fd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= std::min(last, max_fd); ++fd) ::close(fd);
}

// Closes every descriptor from 3 up but keep_a and keep_b (-1: none).
void close_all_but(int keep_a, int keep_b, int max_fd) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  int next = 3;
  for (int keep : {keep_a, keep_b}) {
    if (keep < next) continue;
    close_from(next, keep - 1, max_fd);
    next = keep + 1;
  }
  close_from(next, INT_MAX, max_fd);
}

// execveat(fd, "", argv, envp, AT_EMPTY_PATH), through syscall() as glibc may lack the wrapper.
int exec_fd(int fd, char* const* argv, char* const* envp) {
  return static_cast<int>(::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH));
}

[[noreturn]] void run_child(ChildPlan plan) {
  // The parent's handlers must not run in this copy, and SIGPIPE, which the parent ignores, must
  // reach the program at its default. Other ignored signals stay ignored, as a launcher set them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (plan.kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.error_fd, ChildStep::parent_link, errno);
    // The parent may have died before the death signal was armed: then nobody is left to wait.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) child_fail(plan.error_fd, ChildStep::group, errno);

  if (!lift(plan.error_fd)) ::_exit(127);
  for (int& src : plan.stdio) {
    if (!lift(src)) child_fail(plan.error_fd, ChildStep::stdio, errno);
  }
  if (!lift(plan.program_fd)) child_fail(plan.error_fd, ChildStep::exec, errno);
  if (plan.program_fd >= 0 && ::fcntl(plan.program_fd, F_SETFD, plan.program_fd_survives ? 0 : FD_CLOEXEC) != 0) {
    child_fail(plan.error_fd, ChildStep::exec, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) {
      child_fail(plan.error_fd, ChildStep::stdio, errno);
    }
  }
  if (plan.working_folder && ::chdir(plan.working_folder) != 0) {
    child_fail(plan.error_fd, ChildStep::working_folder, errno);
  }
  // Nothing of the parent's but the three streams reaches the program, even descriptors another
  // thread opened without O_CLOEXEC (the program's own file only while exec needs it).
  close_all_but(plan.error_fd, plan.program_fd, plan.max_fd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.program_fd >= 0) {
    exec_fd(plan.program_fd, plan.argv, plan.envp);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  child_fail(plan.error_fd, ChildStep::exec, errno);
}

Error confinement_error(int err, std::string text) { return Error(OsErrorKind::confinement, std::move(text), err); }

Error child_error(const ChildReport& f) {
  const Error sys = os_error(f.err);
  switch (static_cast<ChildStep>(f.step)) {
    case ChildStep::parent_link:
      return confinement_error(f.err, "cannot tie the child to its parent: " + sys.message);
    case ChildStep::group:
      return confinement_error(f.err, "cannot give the child a process group: " + sys.message);
    case ChildStep::stdio:
      return os_error(f.err, "cannot connect the child's standard streams: " + sys.message);
    case ChildStep::working_folder:
      return os_error(f.err, "cannot enter the working folder: " + sys.message);
    case ChildStep::exec:
      break;
  }
  return sys;
}

// Through syscall(): glibc 2.36 declares the pidfd wrappers without C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Error invalid(std::string what) { return os_error(EINVAL, std::move(what)); }

// Whether the open file starts with "#!". Only a script needs its descriptor past exec, so an
// ordinary program never inherits a descriptor of its own file.
bool is_script(int fd) {
  char head[2] = {};
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Status check_options(const SpawnOptions& o) {
  const std::string program = o.program.string();
  if (program.empty() || program.front() != '/') {
    return fail(invalid("the program path is not absolute: " + program));
  }
  if (has_nul(program)) return fail(invalid("the program path contains a NUL byte"));
  for (const auto& arg : o.args) {
    if (has_nul(arg)) return fail(invalid("an argument contains a NUL byte"));
  }
  if (o.working_folder && (o.working_folder->empty() || has_nul(o.working_folder->string()))) {
    return fail(invalid("the working folder is empty or contains a NUL byte"));
  }
  for (const auto& entry : o.environment.entries()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || has_nul(entry)) {
      return fail(invalid("an environment entry is not NAME=value: " + entry.substr(0, 64)));
    }
  }
  if (o.program_fd != -1 && (o.program_fd < 0 || ::fcntl(o.program_fd, F_GETFD) < 0)) {
    return fail(os_error(EBADF, "the program descriptor is not open"));
  }
  for (const Stdio* s : {&o.std_input, &o.std_output, &o.std_error}) {
    if (s->kind() == Stdio::Kind::fd && (s->fd() < 0 || ::fcntl(s->fd(), F_GETFD) < 0)) {
      return fail(os_error(EBADF, "a standard stream is not an open descriptor"));
    }
  }
  return {};
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, INT_MAX));
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

}  // namespace

Result<Process> Process::spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  QOR_CHECK(check_options(options));

  std::string program = options.program.string();
  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = options.environment.entries();
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  std::string working_folder = options.working_folder ? options.working_folder->string() : "";

  Process proc;
  UniqueFd null_fd;
  UniqueFd child_ends[3];
  ChildPlan plan;
  const Stdio* streams[3] = {&options.std_input, &options.std_output, &options.std_error};
  UniqueFd* parent_ends[3] = {&proc.stdin_, &proc.stdout_, &proc.stderr_};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind()) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::fd:
        plan.stdio[i] = streams[i]->fd();
        break;
      case Stdio::Kind::null:
        if (!null_fd) {
          null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) return fail(last_os_error());
        }
        plan.stdio[i] = null_fd.get();
        break;
      case Stdio::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
        // The child reads its input from the read end and writes its output to the write end.
        const bool input = i == 0;
        child_ends[i].reset(input ? fds[0] : fds[1]);
        parent_ends[i]->reset(input ? fds[1] : fds[0]);
        plan.stdio[i] = child_ends[i].get();
        break;
      }
    }
  }

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(last_os_error());
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);

  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_folder = options.working_folder ? working_folder.c_str() : nullptr;
  plan.error_fd = error_write.get();
  plan.program_fd = options.program_fd;
  plan.program_fd_survives = options.program_fd >= 0 && is_script(options.program_fd);
  plan.parent = ::getpid();
  plan.new_group = options.new_process_group;
  plan.kill_with_parent = options.kill_with_parent;
  plan.max_fd = descriptor_limit();

  // No handler may run in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error(fork_errno));

  error_write.reset();
  for (auto& end : child_ends) end.reset();
  null_fd.reset();

  // The child is ours and unreaped, so its pid cannot have been reused yet.
  proc.pid_ = pid;
  proc.pidfd_.reset(pidfd_open(pid));
  if (!proc.pidfd_) {
    const Error err = last_os_error();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    proc.pid_ = -1;
    return fail(err);
  }

  // Closes at exec (success: nothing to read) or carries the step and errno that failed.
  ChildReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(error_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    proc.reap();
    if (got < sizeof report) return fail(os_error(EIO, "the child failed before its program started"));
    return fail(child_error(report));
  }
  return proc;
}

Process::Process(Process&& other) noexcept
    : pidfd_(std::move(other.pidfd_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pidfd_ = std::move(other.pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    reaped_ = other.reaped_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() { release(); }

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (!pidfd_) return fail(os_error(EBADF, "the process handle is empty"));
  siginfo_t info{};
  // WNOWAIT: observe the end but leave the child unreaped (see the class comment).
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_of(info);
  return status_;
}

Result<std::optional<ExitStatus>> Process::wait_until(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    QOR_TRY(auto status, try_wait());
    if (status) return status;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) < 0 && errno != EINTR) {
      return fail(last_os_error());
    }
  }
}

Result<ExitStatus> Process::wait() {
  while (true) {
    QOR_TRY(auto status, try_wait());
    if (status) return *status;
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return fail(last_os_error());
  }
}

Status Process::send_signal(int signal) const {
  if (!pidfd_) return fail(os_error(EBADF, "the process handle is empty"));
  if (pidfd_send_signal(pidfd_.get(), signal) != 0 && errno != ESRCH) {
    return fail(last_os_error());
  }
  return {};
}

void Process::reap() {
  if (!pidfd_ || reaped_) return;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) break;
  }
  if (!status_ && info.si_pid != 0) status_ = status_of(info);
  reaped_ = true;
}

void Process::release() {
  if (!pidfd_ || reaped_) {
    pidfd_.reset();
    return;
  }
  auto ended = try_wait();
  if (ended && *ended) {
    reap();
    pidfd_.reset();
    return;
  }
  // Still running: reap it when it ends, without holding up the caller, so no zombie is left. With
  // no thread to spare the child stays a zombie after it ends; nothing worse can be done here.
  (void)spawn_detached([fd = std::move(pidfd_)] {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
  });
}

}  // namespace qor::platform
