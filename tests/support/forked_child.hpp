#pragma once
// Runs work in a forked child, for tests that need a process of its own: a resource limit set
// only there, or the peak memory of that work alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace qor::test {

struct ChildRun {
  bool completed = false;  // the work returned and the child exited normally
  std::string output;      // what the work returned
  long peak_rss_kib = 0;   // the child's peak resident memory (ru_maxrss)
};

namespace child_detail {

inline void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

inline int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace child_detail

// Runs work in a grandchild of this process. Its parent, a fresh process that ran nothing else,
// waits for it and reads getrusage(RUSAGE_CHILDREN), so the peak covers that work alone whatever
// this test process ran before. Call only while the test process has a single thread.
inline ChildRun run_in_child(const std::function<std::string()>& work) {
  using namespace child_detail;
  ChildRun run;
  int out[2], report[2];
  if (::pipe(out) != 0) return run;
  if (::pipe(report) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(out[0]);
    ::close(report[0]);
    pid_t worker = ::fork();
    if (worker == 0) {
      ::close(report[1]);
      write_all(out[1], work());
      ::_exit(0);
    }
    ::close(out[1]);
    int status = worker > 0 ? wait_for(worker) : -1;
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    write_all(report[1], std::to_string(usage.ru_maxrss) + (ok ? " ok" : " failed"));
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(report[1]);
  if (middle > 0) {
    run.output = read_all(out[0]);
    std::string text = read_all(report[0]);
    wait_for(middle);
    run.completed = text.ends_with(" ok");
    run.peak_rss_kib = text.empty() ? 0 : std::stol(text);
  }
  ::close(out[0]);
  ::close(report[0]);
  return run;
}

}  // namespace qor::test
