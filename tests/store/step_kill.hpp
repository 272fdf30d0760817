#pragma once
// Runs an operation in a forked child that dies at a named step of the store or the registry, so
// a test can look at exactly what a crash there leaves behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "store/step_hook.hpp"

namespace qor::test {

#if QOR_TEST_HOOKS

namespace step_kill_detail {

inline constexpr int kKilled = 42;
inline constexpr int kStepNotReached = 43;
inline std::string kill_step;

inline void kill_at_step(std::string_view step) {
  if (step == kill_step) ::_exit(kKilled);
}

}  // namespace step_kill_detail

// Runs operation in a forked child that dies at step; the step must be reached.
inline void run_killed_at(const std::string& step, const std::function<void()>& operation) {
  using namespace step_kill_detail;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill_step = step;
    store::set_step_hook(kill_at_step);
    operation();
    ::_exit(kStepNotReached);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kKilled) << "the operation never reached " << step;
}

#endif

}  // namespace qor::test
