/*
 * Runs short shell scripts under a time limit and checks the exit status, both captured streams
 * and whether the deadline struck. Two of the tests start a background sleep that outlives or
 * outlasts the shell. Their 20 second bound turns a wait for that sleep into a failure.
 */
#include "platform/process/bounded_run.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/process_helpers.hpp"
#include "support/shell_script.hpp"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;
using test::tool;

using test::shell_script;

TEST(BoundedRun, CapturesBothStreamsAndTheExitStatus) {
  auto run = run_bounded(shell_script("echo out; echo err >&2; exit 4"), 60s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status, (ExitStatus{4, 0}));
  EXPECT_EQ(run->output.output.bytes, "out\n");
  EXPECT_EQ(run->output.error.bytes, "err\n");
}

TEST(BoundedRun, TheDeadlineEndsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the script's output streams. Ending the shell alone would leave
  // them open for up to 60 seconds, well past the bound below.
  auto run = run_bounded(shell_script("sleep 60 & sleep 60"), 500ms);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(BoundedRun, ADescendantLeftBehindHoldsNothingOnceTheChildHasEnded) {
  const auto start = std::chrono::steady_clock::now();
  auto run = run_bounded(shell_script("sleep 60 & echo done"), 60s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->output.output.bytes, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace qor::platform
