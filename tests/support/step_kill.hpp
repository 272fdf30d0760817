#pragma once
// Runs an operation in a forked child that dies at a named step of a crash-safe store (the runtime
// store and its registry, the managed LoRA store), so a test can look at exactly what a crash there
// leaves behind: at the first step of a name, or at the n-th step of any name, which lets a test
// walk through every point of an operation in turn.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/step_hook.hpp"

namespace qor::test {

#if QOR_TEST_HOOKS

namespace step_kill_detail {

inline constexpr int kKilled = 42;
inline constexpr int kStepNotReached = 43;
inline std::string kill_step;

inline void kill_at_step(std::string_view step) {
  if (step == kill_step) ::_exit(kKilled);
}

inline int steps_left = 0;
inline int report_fd = -1;

// Writes the step's name for the parent, then dies.
inline void kill_at_numbered_step(std::string_view step) {
  if (--steps_left > 0) return;
  std::size_t done = 0;
  while (done < step.size()) {
    const ssize_t n = ::write(report_fd, step.data() + done, step.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(kKilled);
}

}  // namespace step_kill_detail

// Runs operation in a forked child that dies at step; the step must be reached.
inline void run_killed_at(const std::string& step, const std::function<void()>& operation) {
  using namespace step_kill_detail;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill_step = step;
    platform::set_step_hook(kill_at_step);
    operation();
    ::_exit(kStepNotReached);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kKilled) << "the operation never reached " << step;
}

// Runs operation in a forked child that dies at the number-th step it reaches (from 1), whatever
// its name. The name of that step, or nothing when the operation ended before reaching it.
inline std::optional<std::string> run_killed_at_step_number(int number, const std::function<void()>& operation) {
  using namespace step_kill_detail;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    steps_left = number;
    report_fd = fds[1];
    platform::set_step_hook(kill_at_numbered_step);
    operation();
    ::_exit(kStepNotReached);
  }
  ::close(fds[1]);
  std::string step;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    step.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the child did not exit";
    return std::nullopt;
  }
  if (WEXITSTATUS(status) == kStepNotReached) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), kKilled);
  return step;
}

// Kills an operation at its first step, then its second, and so on until it runs to its end;
// after each kill, check() looks at what the crash left and finishes it. Returns the steps
// reached, in order.
inline std::vector<std::string> kill_at_every_step(const std::function<void()>& prepare,
                                                   const std::function<void()>& operation,
                                                   const std::function<void(const std::string& step)>& check) {
  std::vector<std::string> steps;
  for (int number = 1;; ++number) {
    prepare();
    auto step = run_killed_at_step_number(number, operation);
    if (!step) break;
    SCOPED_TRACE("killed at step " + std::to_string(number) + ", " + *step);
    check(*step);
    steps.push_back(*step);
    if (testing::Test::HasFailure() || number > 500) break;
  }
  return steps;
}

inline bool reached(const std::vector<std::string>& steps, std::string_view step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

#endif

}  // namespace qor::test
