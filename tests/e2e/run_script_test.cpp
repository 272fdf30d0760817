// scripts/run's own logic against stand-in programs in a small configured build folder: a broker
// that serves, fails or stays silent, and a studio whose bootstrap passes or fails and whose
// window records what it was given. The order of the stack, the staging of the root, the end of
// the broker, the window's status, and every refusal with its message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/webview/studio_process.hpp"
#include "platform/fd.hpp"
#include "support/private_network.hpp"
#include "support/process_helpers.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::webview::studio_test::Outcome;

// SetUp places the image below a folder of this name in the build, and staged_image() expects the
// same name below the root, so both have to use this constant.
constexpr const char* kVolume = "qor-system-runtime-0123456789abcdef";

// The program writes its pid and arguments to the call file before it looks at its mode, so even a
// broker that fails leaves a line for the tests to read. When serving, it accepts connections on
// the socket and closes them at once. Any mode other than "fail" or "serve" falls through to the
// last loop, where it runs on without ever making a socket.
const std::string kBroker = std::string("#!") + QOR_SYSTEM_PYTHON3 + R"py(
import os, socket, sys, time
with open(os.environ["FAKE_CALLS"], "a") as calls:
    calls.write("broker %d %s\n" % (os.getpid(), " ".join(sys.argv[1:])))
mode = os.environ.get("FAKE_BROKER", "serve")
if mode == "fail":
    sys.stderr.write("Runtime broker startup failed: the stand-in refuses\n")
    sys.exit(1)
if mode == "serve":
    folder = os.path.join(os.environ["QORVANE_ROOT"], "run")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "runtime-broker.v1.sock")
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)
    while True:
        server.accept()[0].close()
while True:
    time.sleep(60)
)py";

// The argument decides the role: with the bootstrap flag the script reports success or failure and
// ends, otherwise it plays the window. The window takes the last broker pid from the call file and
// probes it with kill -0, which sends no signal. Its own pid is written to a partial file and then
// renamed, so a reader sees the whole number or no file, and exec keeps that pid for the sleep.
constexpr std::string_view kStudio = R"sh(#!/bin/sh
if [ "$*" = --bootstrap-bundled-runtimes ]; then
  echo bootstrap >>"$FAKE_CALLS"
  if [ "$FAKE_BOOTSTRAP" = fail ]; then
    echo "[runtime-bootstrap] The verified Runtime Broker is unavailable." >&2
    exit 1
  fi
  echo "[runtime-bootstrap] Complete: Required AI runtimes are verified and ready."
  exit 0
fi
broker=$(sed -n 's/^broker \([0-9]*\) .*/\1/p' "$FAKE_CALLS" | tail -n 1)
kill -0 "$broker" 2>/dev/null && served=broker-running || served=no-broker
echo "window $# $served DISPLAY=$DISPLAY QORVANE_ROOT=$QORVANE_ROOT QORVANE_TEST_MARK=$QORVANE_TEST_MARK" >>"$FAKE_CALLS"
if [ -n "$FAKE_WINDOW_PID" ]; then
  echo "$$" >"$FAKE_WINDOW_PID.partial" && mv "$FAKE_WINDOW_PID.partial" "$FAKE_WINDOW_PID"
  exec sleep 600
fi
exit "${FAKE_WINDOW_STATUS:-0}"
)sh";

// True when something accepts connections on the engine's port.
bool port_taken() {
  platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7866);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is probed only when the test could not enter a private loopback. Inside one, a
    // listener on the host's port 7866 does not get in the way.
    if (!test::enter_private_loopback() && port_taken()) {
      GTEST_SKIP() << "something else listens on port 7866, which scripts/run checks first";
    }
    // The stack's target, and beside it a target of everything else (the tests, say), which a run
    // must not build.
    dir.write("project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\nproject(stand_in NONE)\n"
              "add_custom_target(qor_stack COMMAND ${CMAKE_COMMAND} -E touch " + (dir / "built-stack").string() + ")\n"
              "add_custom_target(everything_else ALL COMMAND ${CMAKE_COMMAND} -E touch " +
                  (dir / "built-everything").string() + ")\n");
    // The project is configured for real because scripts/run builds in this folder. Its two
    // targets do nothing but touch a marker file, so the markers tell which of them was built; a
    // plain build with no target named would make the second one.
    auto configured = app::webview::studio_test::run(
        dir, "configure", "/usr/bin/env",
        {"cmake", "-S", (dir / "project").string(), "-B", build().string(), "-G", "Ninja"}, platform::Environment::current());
    ASSERT_TRUE(configured && configured->status.success()) << (configured ? configured->out + configured->err : "timed out");
    executable("build/src/broker/qor-runtime-broker", kBroker);
    executable("build/src/app/qorvane", kStudio);
    dir.write(std::string("build/devkit/runtime-content/runtime-volumes/") + kVolume + "/qor-system-runtime.vhdx", "image");
  }

  // The mode comes to 0755, so the scripts can also be started by a user who does not own them.
  void executable(const std::string& relative, std::string_view text) {
    fs::permissions(dir.write(relative, text), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
  }

  fs::path build() const { return dir / "build"; }
  fs::path root() const { return dir / "root"; }
  fs::path staged_image() const {
    return root() / "data/runtime-volumes" / kVolume / "qor-system-runtime.vhdx";
  }

  // The test's own environment is the base, so PATH and the like still reach the script.
  // WAYLAND_DISPLAY is removed so that DISPLAY alone decides whether there is a display, and the
  // mark lets the window show that unrelated variables are passed on to it.
  platform::Environment environment() const {
    platform::Environment env = platform::Environment::current();
    env.remove("WAYLAND_DISPLAY");
    env.set("DISPLAY", ":99");
    env.set("QOR_BUILD_DIR", build().string());
    env.set("QORVANE_ROOT", root().string());
    env.set("FAKE_CALLS", (dir / "calls").string());
    env.set("QORVANE_TEST_MARK", "passed on");
    // Without root, the broker attaches through a development program (the stand-in ignores it).
    env.set("QORVANE_VOLUME_ATTACH", "/bin/true");
    return env;
  }

  // Runs scripts/run, or the command line BEFORE names (which ends with the script to run).
  Outcome run(platform::Environment env, std::vector<std::string> before = {}) {
    // With a command line in BEFORE, its first word is the program and the rest are its arguments.
    // The script's path is not added in that case, so BEFORE must name it.
    fs::path program = fs::path(QOR_SOURCE_DIR) / "scripts/run";
    if (!before.empty()) {
      program = before.front();
      before.erase(before.begin());
    }
    auto ran = app::webview::studio_test::run(dir, "run", program, before, std::move(env), 120s);
    EXPECT_TRUE(ran) << "scripts/run did not end";
    // A run that does not end in time gives the status -1, which matches none of the statuses that
    // the tests expect, so they go on to fail without reading a missing outcome.
    return ran ? *ran : Outcome{{-1, 0}, "", ""};
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(dir / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The broker's pid from its call line; it must be gone (reaped) after the run.
  void expect_broker_ended() const {
    const std::vector<std::string> lines = calls();
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines.front().starts_with("broker ")) << lines.front();
    // The pid follows "broker ", which is seven characters long, and stoi stops at the next space:
    // "broker 4321 --console" gives 4321.
    const pid_t pid = std::stoi(lines.front().substr(7));
    if (test::eventually([&] { return test::is_reaped(pid); })) return;
    // A broker that is still there after the wait has failed the test; it is killed here so that
    // it does not outlive the test and disturb later ones.
    ADD_FAILURE() << "the broker " << pid << " still runs";
    ::kill(pid, SIGKILL);
  }

  test::TempDir dir;
};

TEST_F(RunScript, StartsBrokerBootstrapAndWindowInOrderAndEndsWithTheWindowsStatus) {
  platform::Environment env = environment();
  // A window status other than 0 or 1 shows that the script hands on the window's own status,
  // since neither a plain success nor a general failure would give 3.
  env.set("FAKE_WINDOW_STATUS", "3");
  const Outcome first = run(env);
  EXPECT_EQ(first.status.code, 3) << first.err;
  EXPECT_NE(first.out.find("[runtime-bootstrap] Complete: Required AI runtimes are verified and ready.\n"), std::string::npos);
  // The broker's line holds a pid that differs from run to run, so the expected list borrows the
  // actual first line and a separate check covers its ending. "window 0" says that the window was
  // started without arguments, and "broker-running" that the broker was alive at that moment.
  EXPECT_EQ(calls(), (std::vector<std::string>{calls().front(), "bootstrap",
                                               "window 0 broker-running DISPLAY=:99 QORVANE_ROOT=" + root().string() +
                                                   " QORVANE_TEST_MARK=passed on"}));
  EXPECT_TRUE(calls().front().ends_with(" --console")) << calls().front();
  expect_broker_ended();
  EXPECT_TRUE(fs::exists(dir / "built-stack"));
  EXPECT_FALSE(fs::exists(dir / "built-everything")) << "the run built more than the stack";
  // Staged as an installer would: the volume whole, the writable runtime root, no leftovers.
  EXPECT_EQ(test::read_file(staged_image()), "image");
  EXPECT_TRUE(fs::is_directory(root() / "data/runtimes"));
  std::vector<std::string> volumes;
  // The folder is listed whole so that anything left over from staging, such as a partly copied
  // volume, would show up beside the one expected name.
  for (const auto& entry : fs::directory_iterator(root() / "data/runtime-volumes")) volumes.push_back(entry.path().filename());
  EXPECT_EQ(volumes, std::vector<std::string>{kVolume});

  // A second run keeps what is staged; told not to, it builds nothing.
  std::ofstream(staged_image(), std::ios::binary | std::ios::trunc) << "kept";
  // The call file and the build marker are removed first, so whatever exists after the second run
  // was made by it. The three lines expected are the broker, the bootstrap and the window.
  fs::remove(dir / "calls");
  fs::remove(dir / "built-stack");
  env.set("FAKE_WINDOW_STATUS", "0");
  env.set("QOR_RUN_NO_BUILD", "1");
  const Outcome second = run(env);
  EXPECT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(test::read_file(staged_image()), "kept");
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "built-stack"));
}

// A run stopped while its window is open ends the window and the broker at once, not when the
// window closes; a run killed outright, which can end nothing, takes them along all the same.
TEST_F(RunScript, AStoppedOrKilledRunEndsItsWindowAndBrokerAtOnce) {
  // The two signals test different things: a process can catch SIGTERM and clean up, but it cannot
  // catch SIGKILL, so in that round the window and the broker must end without any help from the
  // script.
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    // The call file and the window's pid file of the round before are removed; otherwise the wait
    // below would be satisfied at once by a stale file and the pids would be those of the earlier
    // processes.
    fs::remove(dir / "calls");
    const fs::path window_pid = dir / "window.pid";
    fs::remove(window_pid);
    platform::Environment env = environment();
    env.set("FAKE_WINDOW_PID", window_pid.string());
    app::webview::studio_test::Child stack(dir, "run", fs::path(QOR_SOURCE_DIR) / "scripts/run", {}, env);
    ASSERT_TRUE(stack.started()) << stack.spawn_error();
    // The wait also ends when the script has stopped, so an early failure is reported with its
    // error output straight away and not after the full time.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(window_pid) || !stack.running(); })) << stack.err();
    ASSERT_TRUE(fs::exists(window_pid)) << stack.err();
    // The window and the broker are both identified while they run, before the signal is sent,
    // because afterwards there may be no process left to identify.
    const test::ProcIdentity window = test::identify(std::stoi(test::read_file(window_pid)));
    ASSERT_TRUE(calls().front().starts_with("broker ")) << calls().front();
    const test::ProcIdentity broker = test::identify(std::stoi(calls().front().substr(7)));

    ASSERT_EQ(::kill(stack.pid(), signal), 0);
    auto ended = stack.wait(10s);
    ASSERT_TRUE(ended) << "scripts/run did not end";
    if (signal == SIGTERM) {
      // A shell reports an end by a signal as 128 plus its number, and SIGTERM is 15, which makes
      // 143. No status is compared after SIGKILL, which gives the script no chance to choose one.
      EXPECT_EQ(ended->status.code, 143) << ended->err;
    }
    EXPECT_TRUE(test::eventually([&] { return test::is_gone(window); })) << "the window still runs";
    EXPECT_TRUE(test::eventually([&] { return test::is_gone(broker); })) << "the broker still runs";
  }
}

// Each failure on the way stops the run with its message before the window opens, and ends the
// broker that was started.
TEST_F(RunScript, AFailingSilentBrokerOrBootstrapStopsTheRunBeforeTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::string message;
    bool bootstrap_ran;
  };
  const std::string socket = (root() / "run/runtime-broker.v1.sock").string();
  const std::vector<Case> cases{
      {"broker fails", {{"FAKE_BROKER", "fail"}},
       "scripts/run: the runtime broker stopped before it answered (exit status 1):\n"
       "Runtime broker startup failed: the stand-in refuses\n",
       false},
      {"broker silent", {{"FAKE_BROKER", "silent"}, {"QOR_RUN_BROKER_WAIT", "1"}},
       "scripts/run: the runtime broker did not answer on " + socket + " within 1 s; its output is in " +
           (root() / "runtime-broker.log").string() + "\n",
       false},
      {"bootstrap fails", {{"FAKE_BOOTSTRAP", "fail"}},
       "[runtime-bootstrap] The verified Runtime Broker is unavailable.\n", true},
  };
  // The silent case sets the script's wait to 1 second, so its timeout is reached quickly. The
  // variables of a case go on top of a fresh environment, so nothing carries over from the case
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "calls");
    platform::Environment env = environment();
    for (const auto& [name, value] : c.variables) env.set(name, value);
    const Outcome outcome = run(env);
    EXPECT_EQ(outcome.status.code, 1);
    // Only the end of the error output is compared, because the build that runs before the broker
    // may write there too.
    EXPECT_TRUE(outcome.err.ends_with(c.message)) << outcome.err;
    const std::vector<std::string> lines = calls();
    // One line means that just the broker was started, two that the bootstrap ran as well. The
    // window would add a further line, so these counts also show that it was not opened.
    EXPECT_EQ(lines.size(), c.bootstrap_ran ? 2u : 1u) << test::read_file(dir / "calls");
    expect_broker_ended();
  }
}

// What the window needs is checked before anything is built, staged or started.
TEST_F(RunScript, RefusesWithoutADisplayOnATakenPortOrWithoutRootBeforeStartingAnything) {
  // A case spoils one condition through prepare, which may change the environment, the command
  // line or the machine's state. The message is then the script's whole error output.
  struct Case {
    const char* name;
    std::function<void(platform::Environment&, std::vector<std::string>&)> prepare;
    std::string message;
  };
  // The listener and the readable folder live outside the table because the lambdas capture them
  // by reference: both have to last through the run that follows prepare.
  platform::UniqueFd listener;
  test::TempDir readable;
  const std::vector<Case> cases{
      {"no display",
       [](platform::Environment& env, std::vector<std::string>&) { env.remove("DISPLAY"); },
       "scripts/run: no display: the studio opens a window and neither DISPLAY nor WAYLAND_DISPLAY is set "
       "(on a machine without a screen: xvfb-run -a scripts/run)\n"},
      {"taken port",
       [&](platform::Environment&, std::vector<std::string>&) {
         listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         int one = 1;
         ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(7866);
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         // Listening is enough to make the port count as taken: the kernel completes connections
         // for a listening socket even though nothing here calls accept.
         ASSERT_EQ(::listen(listener.get(), 4), 0);
       },
       "scripts/run: port 7866 is taken: something already accepts connections on 127.0.0.1:7866, where the "
       "studio's engine must listen (another studio or engine still running?)\n"},
      {"not root",
       [&](platform::Environment& env, std::vector<std::string>& before) {
         // Without an attach program the script needs root, so this variable has to go for the
         // refusal to appear. A test that does not run as root needs nothing more and starts the
         // script directly.
         env.remove("QORVANE_VOLUME_ATTACH");
         if (::geteuid() != 0) return;
         // The checkout may sit where the unprivileged user cannot enter (a private temporary
         // clone): that user runs a copy of the script from a folder it can read.
         fs::permissions(readable.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
         fs::copy_file(fs::path(QOR_SOURCE_DIR) / "scripts/run", readable / "run", fs::copy_options::overwrite_existing);
         fs::permissions(readable / "run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
         // setpriv gives up root for user and group 65534 and drops the extra groups before it
         // starts the copy, so the script sees an ordinary user.
         before = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", (readable / "run").string()};
       },
       "scripts/run: attaching the runtime volume needs root (a loop device): run scripts/run as root (after "
       "scripts/build, so that the build stays yours), or name a development attach program in "
       "QORVANE_VOLUME_ATTACH\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Environment env = environment();
    std::vector<std::string> before;
    c.prepare(env, before);
    const Outcome outcome = run(env, before);
    EXPECT_EQ(outcome.status.code, 1);
    // The error output is compared whole and the normal output must be empty, which also shows
    // that no build ran before the refusal.
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(dir / "calls"));
    EXPECT_FALSE(fs::exists(root()));
    // The port is released before the next case; otherwise that case could be refused for the
    // taken port and not for its own reason.
    listener.reset();
  }
}

}  // namespace
}  // namespace qor::e2e
