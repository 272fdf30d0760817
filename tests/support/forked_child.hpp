#pragma once
// Runs work in a forked child, for tests that need a process of its own: a resource limit set
// only there, or the peak memory of that work alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

// Builds with AddressSanitizer (GCC and clang name it differently): its shadow memory and
// quarantine make a memory bound meaningless there.
#if defined(__SANITIZE_ADDRESS__)
#define QOR_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace qor::test {

struct ChildRun {
  bool completed = false;  // the work returned and the child exited normally
  std::string output;      // what the work returned
  long peak_rss_kib = 0;   // the peak resident memory the work added, in KiB (-1: unknown)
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

// A memory status line of this process ("VmRSS", "VmHWM") in KiB, or -1.
inline long memory_status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace child_detail

// Runs work in a forked child. The peak it reports is what the work added to the child's
// resident memory: the child's high-water mark is reset to what it inherited (clear_refs), so the
// peak covers that work alone however large this test process had grown. Call only while the test
// process has a single thread.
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
  pid_t worker = ::fork();
  if (worker == 0) {
    ::close(out[0]);
    ::close(report[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long inherited = memory_status_kib("VmRSS");
    write_all(out[1], work());
    const long peak = memory_status_kib("VmHWM");
    write_all(report[1], std::to_string(inherited < 0 || peak < 0 ? -1 : peak - inherited) + " ok");
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(report[1]);
  if (worker > 0) {
    run.output = read_all(out[0]);
    const std::string text = read_all(report[0]);
    const int status = wait_for(worker);
    run.completed = text.ends_with(" ok") && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peak_rss_kib = text.empty() ? 0 : std::stol(text);
  }
  ::close(out[0]);
  ::close(report[0]);
  return run;
}

}  // namespace qor::test
