// Runtime manager runs: the pin check, the confined start from the pinned file, the request the
// manager receives, the message and diagnostics bounds, the exit-status agreement, the active run
// and its cancellation. Fake managers are shell scripts; one test runs the shipped manager.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/active_manager.hpp"
#include "broker/manager_messages.hpp"
#include "broker/manager_run.hpp"
#include "broker/pinned_manager.hpp"
#include "core/ed25519.hpp"
#include "formats/runtime/armored.hpp"
#include "manager_pin/manager_pin.hpp"
#include "fake_manager.hpp"
#include "memory_stream.hpp"
#include "support/denied_system_call.hpp"
#include "support/forked_child.hpp"
#include "support/process_helpers.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;
using test::emit;
using test::FakeManager;

// Runs fake managers through run_manager_operation and checks which message or error text comes
// back. A test writes a shell script with FakeManager, has its file pinned into a ManagerHost, and
// starts a run built by list_run. run_fake does this with a host of its own, while tests that look
// at the active run or swap the file keep their host in view. Two tables of script bodies cover
// the output rules and the exit status. Scripts leave marker, pid and environment files in their
// folder, which show what was really started and whether it has ended.
ManagerRun list_run(ByteStream* sink = nullptr, std::string operation = "list") {
  json::Object action;
  action.push_back("type", operation);
  // The operation goes in twice, inside the action that the manager reads and as the run's own
  // operation. A null sink makes the run silent, and the last member is the requester, absent
  // here.
  return ManagerRun{"req-1", std::move(action), operation, "/tmp/qor-store", sink, std::nullopt};
}

// The host lives only for this call, so a test that needs the active manager slot must build its
// own. A temporary FakeManager passed in lasts until the full expression ends, which keeps its
// script in place for the whole run.
Result<std::vector<BrokerMessage>> run_fake(const FakeManager& fake, ByteStream* sink = nullptr,
                                            std::string operation = "list") {
  ManagerHost host(fake.pinned(), std::string(test::kStandInKey));
  return run_manager_operation(host, list_run(sink, std::move(operation)));
}

// Success becomes a text too, so comparing against an expected error fails with a readable message
// instead of reading the error of a run that has none.
std::string error_of(const Result<std::vector<BrokerMessage>>& run) {
  return run ? "(succeeded)" : run.error().message;
}

// ---- The pin ----

TEST(ManagerSupervision, ThePinRefusesAnythingButTheOwnersOwnRegularFile) {
  FakeManager fake(emit(test::result_json()));
  const std::string pin = fake.pin();
  const fs::path link = fake.file("link");
  fs::create_symlink(fake.path(), link);
  const fs::path empty = fake.file("empty");
  FakeManager::write(empty, "");
  const fs::path shared = fake.file("shared");
  FakeManager::write(shared, test::read_file(fake.path()));
  ::chmod(shared.c_str(), 0775);
  // The link leads to the pinned script and the shared copy holds the same bytes, so a check of
  // the digest alone would accept both. What tells them apart is the link itself and the mode
  // 0775, which lets the group write.
  std::vector<fs::path> refused = {link, empty, shared, fake.folder()};
  if (::geteuid() == 0) {
    // Owned by another user: only root can make one.
    const fs::path foreign = fake.file("foreign");
    FakeManager::write(foreign, test::read_file(fake.path()));
    // The copy again has the pinned bytes, so its owner is the one thing left to refuse. The
    // number only has to differ from root's.
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    refused.push_back(foreign);
  }
  for (const fs::path& path : refused) {
    // Each path is checked against the genuine pin, and all of them must give the same text, which
    // is not the text for a digest that differs.
    auto pinned = verify_manager_pin(path, pin);
    ASSERT_FALSE(pinned) << path;
    EXPECT_EQ(pinned.error().kind<BrokerErrorKind>(), BrokerErrorKind::broker);
    EXPECT_EQ(pinned.error().message, "runtime manager is missing or invalid") << path;
  }

  // A usable file with another digest has a message of its own, so a changed manager can be told
  // from an unusable one.
  auto other = verify_manager_pin(fake.path(), std::string(64, '0'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "runtime manager identity does not match the broker pin");
  // A path with nothing behind it is reported as an I/O error with the system's text, not as
  // "missing or invalid", although that wording would seem to cover it.
  auto missing = verify_manager_pin(fake.file("missing"), pin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "runtime broker I/O failed: No such file or directory");
  auto pinned = verify_manager_pin(fake.path(), pin);
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ(pinned->sha256, pin);
}

TEST(ManagerSupervision, AManagerFileReplacedAfterThePinCheckIsNeverRun) {
  FakeManager fake(emit(test::result_json("pinned")));
  // The pin is taken here, before the rename below. With the two swapped, the replacement itself
  // would be what gets pinned.
  ManagerHost host(fake.pinned(), std::string(test::kStandInKey));
  const fs::path replacement = fake.file("replacement");
  // The replacement would leave two traces if it ran: the marker file and a result that says
  // "swapped". The marker shows a start even if the output were thrown away.
  FakeManager::write(replacement, fake.script("touch \"$here/replacement-ran\"\n" + emit(test::result_json("swapped"))));
  // A rename points the path at another file, while a descriptor opened earlier still refers to
  // the old one. A start that went by path would therefore run the replacement.
  fs::rename(replacement, fake.path());

  auto run = run_manager_operation(host, list_run());
  ASSERT_TRUE(run) << error_of(run);
  ASSERT_EQ(run->size(), 1u);
  EXPECT_EQ(*(*run)[0].payload.find("result")->find("who")->if_string(), "pinned");
  EXPECT_FALSE(fs::exists(fake.file("replacement-ran")));
}

TEST(ManagerSupervision, APinnedFileThatCannotBeRunIsAnIoError) {
  FakeManager fake(emit(test::result_json()));
  ::chmod(fake.path().c_str(), 0644);
  // Mode 0644 does not stop the file from being pinned, so the failure comes from the start. Root
  // cannot execute a file without an execute bit either, so the result is the same for both kinds
  // of user.
  auto run = run_fake(fake);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "runtime broker I/O failed: Permission denied");
}

TEST(ManagerSupervision, AManagerThatCannotBeConfinedToItsJobIsNeverRun) {
  FakeManager fake("touch \"$here/ran\"\n" + emit(test::result_json()));
  // Forked, so that only this child's starts are refused a process group.
  const test::ChildRun run = test::run_in_child([&] {
    // A filter that cannot be set is reported as text, which then fails the comparison in the
    // parent. Without this the run would go ahead unfiltered and the failure would be hard to
    // explain.
    if (!test::deny_system_call(SYS_setpgid, EPERM)) return std::string("the system call filter could not be set");
    return error_of(run_fake(fake));
  });
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(run.output, "runtime manager could not enter the broker lifetime job: Operation not permitted");
  // Creating this file is the script's first command, so its absence shows that the start was
  // given up before the script began, not that it was stopped later.
  EXPECT_FALSE(fs::exists(fake.file("ran")));
}

// ---- The run ----

TEST(ManagerSupervision, TheManagerGetsTheBrokersRequestInItsOwnFolderWithoutPythonSettings) {
  // The script records its folder and environment before it answers, so both files are complete
  // once a successful run has returned.
  FakeManager fake("pwd > \"$here/cwd\"\nenv > \"$here/env\"\n" + emit(test::result_json()));
  ::setenv("PYTHONPATH", "/elsewhere", 1);
  ::setenv("PYTHONHOME", "/elsewhere", 1);
  // The variables are set in this process because the manager's environment is derived from it.
  // They are removed straight after the run, before any assertion can leave the test and carry
  // them into the next one.
  auto run = run_fake(fake);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  ASSERT_TRUE(run) << error_of(run);

  // Compact, members in byte order at every depth, the key's CR LF turned into LF, no line end.
  EXPECT_EQ(test::read_file(fake.file("request")),
            R"({"action":{"type":"list"},"context":{"storeRoot":"/tmp/qor-store","target":{"accelerators":)"
            R"(["qualcomm-qnn","windows-mediafoundation","cpu"],"cpu":"arm64","deviceFamily":"snapdragon-x2",)"
            R"("os":"windows","pythonAbis":["cp312-win_arm64","cp314-win_arm64","native-win_arm64"]},)"
            R"("trustedPublishers":["QORRUNTIME-ED25519-PUBLIC-V1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"]},)"
            R"("format":"qorruntime-manager-request","formatVersion":1})");
  EXPECT_EQ(test::read_file(fake.file("cwd")), fake.folder().string() + "\n");
  const std::string env = test::read_file(fake.file("env"));
  EXPECT_EQ(env.find("PYTHONPATH="), std::string::npos);
  EXPECT_EQ(env.find("PYTHONHOME="), std::string::npos);
  // PATH must still be there: the Python settings are taken out of the inherited environment,
  // which is not simply emptied.
  EXPECT_NE(env.find("PATH="), std::string::npos);
}

TEST(ManagerSupervision, ProgressIsStreamedAtOnceAndTheTerminalMessageReturned) {
  FakeManager fake(emit(test::progress_json("verify")) + emit(test::progress_json("verify")) + emit(test::result_json()));
  test::MemoryStream client;
  auto run = run_fake(fake, &client, "verify");
  ASSERT_TRUE(run) << error_of(run);
  // Only the terminal message is returned. The two progress messages went to the sink and are not
  // repeated here.
  ASSERT_EQ(run->size(), 1u);
  EXPECT_EQ((*run)[0].request_id, "req-1");
  EXPECT_EQ(*(*run)[0].payload.find("type")->if_string(), "result");
  const auto frames = client.frames();
  // Two frames for three lines of output: the run does not write the result to the sink itself, so
  // sending it is left to the caller.
  ASSERT_EQ(frames.size(), 2u);
  // The manager's line becomes the payload of a broker message that carries the run's request id,
  // with its members written in byte order.
  EXPECT_EQ(frames[0], R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"req-1","payload":)"
                       R"({"format":"qorruntime-manager-message","formatVersion":1,"message":"Scanning",)"
                       R"("operation":"verify","phase":"scan","type":"progress"}})");

  // Silent: progress is checked and dropped, and must name "list".
  auto silent = run_fake(FakeManager(emit(test::progress_json()) + emit(test::result_json())), nullptr, "verify");
  EXPECT_TRUE(silent) << error_of(silent);
}

// One script and the outcome it must have. With streaming off the run gets no sink, so progress is
// held to the name "list" and not to the run's operation.
struct OutputCase {
  std::string name;
  std::string body;   // the fake's script after reading its request
  std::string error;  // empty: the run succeeds; ending in ": ", a prefix
  bool streaming = true;
};

class ManagerOutput : public ::testing::TestWithParam<OutputCase> {};

// The operation is "install" for every case, so a streaming script has to name "install" in its
// progress and a silent one "list".
TEST_P(ManagerOutput, IsHeldToTheMessageContract) {
  const OutputCase& c = GetParam();
  test::MemoryStream client;
  auto run = run_fake(FakeManager(c.body), c.streaming ? &client : nullptr, "install");
  if (c.error.empty()) {
    EXPECT_TRUE(run) << error_of(run);
  } else if (c.error.ends_with(": ")) {
    // The expected text is only a prefix here, because what follows it is the JSON reader's own
    // detail.
    EXPECT_TRUE(error_of(run).starts_with(c.error)) << error_of(run);
  } else {
    EXPECT_EQ(error_of(run), c.error);
  }
}

// Builds a shell loop that prints the line count times. The line stands in single quotes, so it
// must not contain one; printf's %s leaves its backslashes as they are.
std::string lines(int count, const std::string& line) {
  return "i=0\nwhile [ $i -lt " + std::to_string(count) + " ]; do printf '%s\\n' '" + line + "'; i=$((i+1)); done\n";
}

// A progress line of exactly `bytes` bytes, its LF included, for a silent run (as a broker message
// it would be too long for a frame).
std::string line_of(std::size_t bytes) {
  const std::string head = std::string(test::kLead) + R"("type":"progress","operation":"list","phase":"p","message":")";
  const std::string tail = "\"}";
  // The tail takes two bytes and the LF one, so for 1048576 bytes the padding is 1048573 less the
  // head's length. The subtraction is unsigned, so bytes must be at least the fixed parts plus
  // one.
  const std::size_t pad = bytes - head.size() - tail.size() - 1;
  // head and tr produce the padding while the script runs, so the script stays short even for a
  // line of a megabyte.
  return "printf '%s' '" + head + "'\nhead -c " + std::to_string(pad) + " /dev/zero | tr '\\0' a\nprintf '%s\\n' '" +
         tail + "'\n";
}

const std::string kInstallProgress = test::progress_json("install");
// One text serves two bounds: more than 256 lines in a run, and a line longer than 1048576 bytes
// with its LF.
constexpr const char* kBoundary = "runtime manager exceeded the broker message boundary";
constexpr const char* kOrdering = "runtime manager message ordering or type is invalid";

// The bounds are tested on both sides. 255 progress lines and a result make 256 and pass; one more
// line makes 257 and gives the boundary text, not the ordering one, so the count is checked first.
// Diagnostics of 65536 bytes pass, while 65537 fail the run even though its result is valid and
// its exit status zero. An error message from the manager counts as a successful run, because the
// client is to receive it.
INSTANTIATE_TEST_SUITE_P(
    ManagerSupervision, ManagerOutput,
    ::testing::Values(
        OutputCase{"TwoHundredFiftySixLinesPass", lines(255, kInstallProgress) + emit(test::result_json()), ""},
        OutputCase{"ALineAfterTwoHundredFiftySixFailsEvenAfterTheResult",
                   lines(255, kInstallProgress) + emit(test::result_json()) + emit(kInstallProgress), kBoundary},
        OutputCase{"ALineOfTheLimitPasses", line_of(1048576) + emit(test::result_json()), "", false},
        OutputCase{"ALineOverTheLimitFails", line_of(1048577) + emit(test::result_json()), kBoundary, false},
        OutputCase{"CarriageReturnsBeforeLineFeedsAreDropped",
                   "printf '%s\\r\\n' '" + test::result_json() + "'\n", ""},
        OutputCase{"AnUnterminatedLine", "printf '%s' '" + test::result_json() + "'\n",
                   "runtime manager emitted an unterminated message"},
        OutputCase{"AnEmptyLine", "echo\n" + emit(test::result_json()), "runtime broker JSON failed: "},
        OutputCase{"NoTerminalMessage", emit(kInstallProgress), "runtime manager returned no terminal message"},
        OutputCase{"NoOutput", "", "runtime manager returned no terminal message"},
        OutputCase{"AnErrorIsDeliveredNotFailed", emit(test::error_json()) + "exit 1\n", ""},
        OutputCase{"ASecondResult", emit(test::result_json()) + emit(test::result_json()), kOrdering},
        OutputCase{"ProgressAfterTheResult", emit(test::result_json()) + emit(kInstallProgress), kOrdering},
        OutputCase{"AnUnknownType", emit(std::string(test::kLead) + R"("type":"warning"})"), kOrdering},
        OutputCase{"ProgressOfAnotherOperation", emit(test::progress_json("repair")),
                   "runtime manager progress operation drifted"},
        OutputCase{"SilentProgressMustNameList", emit(kInstallProgress), "runtime manager progress operation drifted",
                   false},
        OutputCase{"AFractionalFormatVersion",
                   emit(R"({"format":"qorruntime-manager-message","formatVersion":1.0,"type":"result","result":1})"),
                   "runtime manager protocol is incompatible"},
        OutputCase{"AMessageThatIsNoObject", emit("[1]"), "manager message is not an object"},
        OutputCase{"DiagnosticsUpToTheBoundPass",
                   "head -c 65536 /dev/zero | tr '\\0' e >&2\n" + emit(test::result_json()), ""},
        OutputCase{"DiagnosticsOverTheBoundFailAResult",
                   "head -c 65537 /dev/zero | tr '\\0' e >&2\n" + emit(test::result_json()),
                   "runtime manager diagnostics exceeded the broker boundary"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

struct ExitCase {
  std::string name;
  std::string body;
  std::string detail;  // empty: the run succeeds
};

class ManagerExit : public ::testing::TestWithParam<ExitCase> {};

// A result needs exit status zero and an error message a nonzero one. A mismatch is an error of
// kind manager, whereas a refused pin is of kind broker.
TEST_P(ManagerExit, MustAgreeWithTheTerminalMessage) {
  const ExitCase& c = GetParam();
  auto run = run_fake(FakeManager(c.body));
  if (c.detail.empty()) {
    EXPECT_TRUE(run) << error_of(run);
    return;
  }
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind<BrokerErrorKind>(), BrokerErrorKind::manager);
  EXPECT_EQ(run.error().message, "runtime manager exit status did not match its terminal message: " + c.detail);
}

// Diagnostics, when there are any, replace the status in the text: the script that exits with 3 is
// reported as "disk full", without the spaces and line ends around it. Death by a signal fails the
// run even though a valid result had already been written.
INSTANTIATE_TEST_SUITE_P(
    ManagerSupervision, ManagerExit,
    ::testing::Values(ExitCase{"AResultWithExitZero", emit(test::result_json()), ""},
                      ExitCase{"AnErrorWithExitTwo", emit(test::error_json()) + "exit 2\n", ""},
                      ExitCase{"AResultWithExitOne", emit(test::result_json()) + "exit 1\n", "exit code: 1"},
                      ExitCase{"AnErrorWithExitZero", emit(test::error_json()), "exit code: 0"},
                      ExitCase{"TheTrimmedDiagnosticsStandForTheStatus",
                               "printf '  disk full\\n\\n' >&2\n" + emit(test::result_json()) + "exit 3\n", "disk full"},
                      ExitCase{"AResultThenDeathBySignal", emit(test::result_json()) + "kill -9 $$\n", "signal: 9"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// ---- The active run ----

// Waits until the slot holds a record.
std::optional<ActiveManager> wait_for_record(ActiveManagerSlot& slot) {
  std::optional<ActiveManager> record;
  // The record appears only once the run's thread has started its manager, so the slot is polled.
  // If none appears in time the returned optional is empty, and the caller has to check it.
  test::eventually([&] {
    auto held = active_manager_record(slot);
    // There are two layers to test: whether the slot could be read, and whether it holds a run.
    if (held && *held) record = **held;
    return record.has_value();
  });
  return record;
}

TEST(ManagerSupervision, ACancelledRunHasNoTerminalMessageAndLeavesNoProcessOfItsGroup) {
  // The grandchild's pid is written to a temporary name and then moved, so a reader never finds
  // the file half written. The last exec turns the shell into the sleep, which keeps the manager's
  // pid and leaves it running until it is stopped.
  FakeManager fake(emit(test::progress_json()) +
                   "sleep 600 &\necho $! > \"$here/grandchild.tmp\"\nmv \"$here/grandchild.tmp\" \"$here/grandchild\"\n"
                   "exec sleep 600\n");
  ManagerHost host(fake.pinned(), std::string(test::kStandInKey));
  ManagerRun run = list_run();
  run.requester = 1234;
  // Written by the session thread and read only after join, so it needs no lock.
  std::optional<Result<std::vector<BrokerMessage>>> outcome;
  // The run's thread outlives its manager, as a session thread does.
  std::thread session([&] { outcome = run_manager_operation(host, run); });

  auto record = wait_for_record(host.active_manager);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->request_id, "req-1");
  EXPECT_EQ(record->requester, 1234u);
  // The pid is read while the run is active, so that it can be checked after the process has
  // ended.
  const pid_t manager = (*record->process->lock())->process().pid();
  const auto grandchild = test::identify(std::stoi(test::wait_for_lines(fake.file("grandchild"))));
  // The manager leads a process group that its children join, so one signal to the group reaches
  // the grandchild as well.
  EXPECT_EQ(::getpgid(grandchild.pid), manager);
  // Stopping comes before join, since the manager would otherwise sleep for ten minutes and the
  // join would wait for it.
  ASSERT_TRUE(terminate_manager(*record->process));
  session.join();

  ASSERT_TRUE(outcome && !*outcome);
  // A cancelled run has no text of its own. The progress line does not count as terminal, and the
  // missing message is reported rather than the death by signal.
  EXPECT_EQ((*outcome).error().message, "runtime manager returned no terminal message");
  EXPECT_TRUE(test::is_reaped(manager));
  // The grandchild is not this process's child, so whichever process inherits it does the reaping.
  // That can come a little later, hence the polling.
  EXPECT_TRUE(test::eventually([&] { return test::is_gone(grandchild); }));
  // The run empties the slot itself, so the next one can register without help from whoever
  // cancelled.
  EXPECT_FALSE(active_manager_record(host.active_manager)->has_value());
  // Stopping a run that has ended does nothing.
  EXPECT_TRUE(terminate_manager(*record->process));
}

TEST(ManagerSupervision, ASecondRunWhileOneIsActiveFailsAndItsManagerEnds) {
  FakeManager fake("echo $$ > \"$here/pid.tmp\"\nmv \"$here/pid.tmp\" \"$here/pid\"\nexec sleep 600\n");
  ManagerHost host(fake.pinned(), std::string(test::kStandInKey));
  platform::SpawnOptions sleeper;
  sleeper.program = test::tool("sleep");
  sleeper.args = {"600"};
  auto other = std::make_shared<ManagerProcess>(*platform::Job::start(sleeper));
  // A real sleeping process takes the slot under another request id, so the run below finds it
  // occupied.
  ASSERT_TRUE(register_active_manager(host.active_manager, {"other", other, std::nullopt}));

  auto run = run_manager_operation(host, list_run());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "another manager process is already active");
  // The manager may be stopped before its script has written the pid, so a missing file is no
  // failure. If the file is there, that process must have been reaped.
  if (fs::exists(fake.file("pid"))) {
    EXPECT_TRUE(test::is_reaped(std::stoi(test::read_file(fake.file("pid")))));
  }
  // The run that was turned away must leave the slot alone. Clearing it would make the first
  // manager impossible to find and cancel.
  auto record = active_manager_record(host.active_manager);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->request_id, "other");
  (*other->lock())->close();
}

TEST(ManagerSupervision, AClientThatCannotTakeProgressEndsTheRunAndItsManager) {
  // The pid is written before the progress line, so the file is complete by the time the failed
  // write can end the run. The long sleep means the run returns early only if it stops the
  // manager.
  FakeManager fake("echo $$ > \"$here/pid\"\n" + emit(test::progress_json()) + "exec sleep 600\n");
  test::MemoryStream client;
  client.fail_writes();
  auto run = run_fake(fake, &client);
  ASSERT_FALSE(run);
  // Each layer adds its prefix: the system's "Broken pipe", then the channel, then the broker's
  // protocol error.
  EXPECT_EQ(run.error().message, "runtime broker protocol failed: runtime-broker channel failed: Broken pipe");
  EXPECT_TRUE(test::is_reaped(std::stoi(test::read_file(fake.file("pid")))));
}

// ---- The shipped manager ----

TEST(ManagerSupervision, TheShippedManagerListsATemporaryStoreWithOneResult) {
  // The build folder has to come from the environment. Without it the test fails instead of being
  // skipped.
  const char* binary_dir = std::getenv("QOR_BINARY_DIR");
  ASSERT_TRUE(binary_dir);
  const fs::path shipped = fs::path(binary_dir) / "src/share/qorvane/runtime-manager/qorruntime-manager";
  // The shipped script is held to the digest built into the broker, so changing the script without
  // updating that digest fails here.
  auto pinned = verify_manager_pin(shipped, manager_pin::kManagerSha256);
  ASSERT_TRUE(pinned) << pinned.error().message;
  auto key = ed25519_generate();
  ASSERT_TRUE(key);
  ManagerHost host(std::move(*pinned),
                   formats::armor_control(formats::kPublicKeyLabel, ByteView(key->public_key.data(), 32)));
  test::TempDir store;
  json::Object action;
  action.push_back("type", "list");
  test::MemoryStream client;
  auto run = run_manager_operation(host, {"warm-1", action, "list", store.path().string(), &client, std::nullopt});
  ASSERT_TRUE(run) << error_of(run);
  ASSERT_EQ(run->size(), 1u);
  EXPECT_EQ(*(*run)[0].payload.find("type")->if_string(), "result");
  EXPECT_TRUE((*run)[0].payload.find("result")->find("runtimes")->if_array());
  // Progress is optional, so no frames at all is fine, but each one that was sent must name the
  // operation.
  for (const std::string& frame : client.frames()) {
    EXPECT_NE(frame.find(R"("operation":"list")"), std::string::npos) << frame;
  }
}

}  // namespace
}  // namespace qor::broker
