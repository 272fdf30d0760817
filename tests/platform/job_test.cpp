/*
 * Exercises a job: a child process in its own group that must not outlive the job or the process
 * owning it. The tests start shell scripts through Job::start, learn pids from the job or from
 * files the scripts write, then close, terminate or kill the owner and look at what is left. One
 * test needs an owner that dies abruptly, so it runs this same binary again with an environment
 * variable that diverts it before main. Waiting for a child and reaping it are separate steps
 * here: close() does the reaping, and the status stays readable afterwards.
 */
#include "platform/process/job.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/process_helpers.hpp"
#include "support/shell_script.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

// The test binary doubles as a job owner: re-executed with this variable naming a file, it
// starts a job child, writes the child's pid to the file and waits to be killed. It acts before
// the test runner starts and never returns to it.
constexpr const char* kOwnerVariable = "QOR_TEST_JOB_OWNER";

// Runs during static initialization. Without the variable it returns false at once and the tests
// proceed as usual. Failures leave through _exit, which skips static destructors and exit
// handlers.
[[maybe_unused]] const bool owner_mode = [] {
  const char* out = std::getenv(kOwnerVariable);
  if (!out) return false;
  SpawnOptions o;
  o.program = find_program_on_path("sleep", Environment::current()).value_or("/bin/sleep");
  o.args = {"120"};
  auto job = Job::start(o);
  if (!job) ::_exit(2);
  // The pid goes to a temporary name and is renamed into place, so a reader waiting for the final
  // name cannot see a half-written file. The stream's scope ends first, which flushes it.
  const std::string temp = std::string(out) + ".tmp";
  {
    std::ofstream f(temp);
    f << job->process().pid() << "\n";
  }
  if (std::rename(temp.c_str(), out) != 0) ::_exit(3);
  while (true) ::pause();
}();

using test::shell_script;

TEST(Job, ClosingKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  const auto pids = dir / "pids";
  // The shell puts one sleep in the background and records its pid, then exec turns the shell
  // itself into the second sleep. The job's direct child therefore keeps its pid, and the recorded
  // process is a grandchild of the test.
  auto job = Job::start(shell_script("sleep 60 & echo $! > \"$1\"; exec sleep 60", {pids.string()}));
  ASSERT_TRUE(job) << job.error().message;
  const pid_t grandchild = std::stoi(test::wait_for_lines(pids));
  const auto grand = test::identify(grandchild);
  const pid_t child = job->process().pid();
  EXPECT_EQ(::getpgid(grandchild), job->process_group());

  job->close();
  EXPECT_FALSE(job->is_open());
  EXPECT_TRUE(test::is_reaped(child));
  // The pair is exit code and signal: code 0, ended by SIGKILL. An error from try_wait falls back
  // to an empty optional, which fails the comparison.
  EXPECT_EQ(job->process().try_wait().value_or(std::nullopt), (ExitStatus{0, SIGKILL}));
  // The grandchild is not ours to reap, so its disappearance depends on another process and has to
  // be polled for.
  EXPECT_TRUE(test::eventually([&] { return test::is_gone(grand); }));
}

TEST(Job, ChildDiesWhenItsOwnerIsKilled) {
  test::TempDir dir;
  const auto pid_file = dir / "child";
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.environment = Environment::current();
  o.environment.set(kOwnerVariable, pid_file.string());
  auto owner = Process::spawn(o);
  ASSERT_TRUE(owner) << owner.error().message;
  const auto text = test::wait_for_lines(pid_file);
  ASSERT_FALSE(text.empty()) << "the owner did not start its job";
  const auto child = test::identify(std::stoi(text));

  // SIGKILL cannot be caught, so no destructor or close() runs in the owner. The child has to die
  // without the owner's help.
  ASSERT_TRUE(owner->kill());
  EXPECT_EQ(owner->wait().value_or(ExitStatus{}), (ExitStatus{0, SIGKILL}));
  EXPECT_TRUE(test::eventually([&] { return test::is_gone(child); }));
}

TEST(Job, TerminatingKillsTheGroupAndLeavesTheReapToClose) {
  auto job = Job::start(shell_script("sleep 60 & exec sleep 60"));
  ASSERT_TRUE(job) << job.error().message;
  const pid_t child = job->process().pid();
  ASSERT_TRUE(job->terminate());
  EXPECT_EQ(job->process().wait().value_or(ExitStatus{}), (ExitStatus{0, SIGKILL}));
  // wait() has reported the status, yet the child is still unreaped. While it stays so, the kernel
  // cannot give its pid to another process.
  EXPECT_FALSE(test::is_reaped(child));
  EXPECT_TRUE(job->is_open());
  job->close();
  EXPECT_TRUE(test::is_reaped(child));
  // Terminating a job that is already closed counts as success.
  EXPECT_TRUE(job->terminate());
}

TEST(Job, JobsAreIndependentAndKeepTheChildsStatus) {
  auto first = Job::start(shell_script("exec sleep 60"));
  auto second = Job::start(shell_script("exec sleep 60"));
  ASSERT_TRUE(first && second);
  const auto other = test::identify(second->process().pid());
  first->close();
  EXPECT_FALSE(test::is_gone(other));
  second->close();

  // A child that ended by itself: closing still reaps it and its exit code stays readable.
  auto done = Job::start(shell_script("exit 4"));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->process().wait().value_or(ExitStatus{}), ExitStatus{4});
  const pid_t pid = done->process().pid();
  EXPECT_FALSE(test::is_reaped(pid));
  done->close();
  EXPECT_TRUE(test::is_reaped(pid));
  EXPECT_EQ(done->process().try_wait().value_or(std::nullopt), ExitStatus{4});
}

}  // namespace
}  // namespace qor::platform
