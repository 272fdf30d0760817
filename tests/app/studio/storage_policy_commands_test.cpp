// The storage settings' commands through the router: what each forwarding command sends (route,
// body, the storage-change confirmation on the two that change the active policy), and the folder
// picker through scripted dialogs.
#include "app/studio/storage_policy_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/studio/recording_engine.hpp"
#include "core/json_writer.hpp"
#include "testhooks/dialogs_double.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using recording_test::expect_request;
using recording_test::RecordingEngine;
using recording_test::Sent;
using Kind = testhooks::ScriptedDialogs::Kind;

// Commands go in through the fake shell's router and come out either at the recording engine or at
// the scripted dialogs, so each test can check both what was sent and what was not. The engine and
// the dialogs are declared before the shell and so are destroyed after it, which keeps them alive
// as long as the router that uses them.
class StoragePolicyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The forged engine's replies stand in for the engine's: they keep to no record.
    shell_.accept_any_answers();
    ASSERT_TRUE(install_storage_policy_commands(shell_.router(), {engine_.link(), dialogs_}));
  }

  RecordingEngine engine_;
  std::shared_ptr<testhooks::ScriptedDialogs> dialogs_ = std::make_shared<testhooks::ScriptedDialogs>();
  testhooks::FakeShell shell_;
};

// One table covers the forwarding commands; after it come an engine refusal and the calls that
// lack their argument.
TEST_F(StoragePolicyCommands, EachCommandSendsItsRequestAndOnlyChangesCarryTheConfirmation) {
  struct Row {
    std::string command;
    std::string args;
    Sent sent;
  };
  // The keys are unsorted at every depth, including inside the array, so a forwarder that sorted
  // only the top level would fail.
  const std::string policy =
      R"({"version":2,"mode":"selected-location","storageRoot":"/media/a","mirrorRoot":null,"mirrorMode":"off",)"
      R"("shieldOnDisconnect":true,"lockOnDisconnect":false,"extra":{"z":1,"a":[{"y":0,"b":1}]}})";
  // The same policy as it must arrive: objects sorted at each level, array elements left in place,
  // null and false kept.
  const std::string sorted =
      R"({"extra":{"a":[{"b":1,"y":0}],"z":1},"lockOnDisconnect":false,"mirrorMode":"off","mirrorRoot":null,)"
      R"("mode":"selected-location","shieldOnDisconnect":true,"storageRoot":"/media/a","version":2})";
  // Testing a policy carries no confirmation, while activating and rolling back do. An explicit
  // null policy is a value and is sent as the body "null"; leaving the key out is refused, as
  // checked below the loop.
  const std::vector<Row> rows = {
      {"get_storage_policy", "{}", {"GET", "/api/storage-policy", std::nullopt}},
      {"test_storage_policy", R"({"policy":)" + policy + "}", {"POST", "/api/storage-policy/test", sorted}},
      {"test_storage_policy", R"({"policy":null})", {"POST", "/api/storage-policy/test", "null"}},
      {"activate_storage_policy", R"({"policy":)" + policy + "}",
       {"POST", "/api/storage-policy/activate", sorted, "X-Qor-Storage-Change"}},
      // A key given twice: the last one wins.
      {"activate_storage_policy", R"({"policy":{"mode":"a","mode":"b"}})",
       {"POST", "/api/storage-policy/activate", R"({"mode":"b"})", "X-Qor-Storage-Change"}},
      {"rollback_storage_policy", "{}", {"POST", "/api/storage-policy/rollback", "{}", "X-Qor-Storage-Change"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args);
    shell::Reply reply = shell_.invoke(row.command, row.args);
    EXPECT_TRUE(reply.ok) << reply.payload;
    // No reply was set for these routes, so the engine echoes the path. That shows the answer came
    // from the expected route and was passed on whole.
    EXPECT_EQ(reply.payload, R"({"route":")" + row.sent.target + R"("})");
    // take() returns only what arrived since the previous call, so a size of 1 means this row sent
    // exactly one request.
    auto seen = engine_.take();
    ASSERT_EQ(seen.size(), 1u);
    // Also checks that the other confirmation headers are empty, so a command that sent the wrong
    // kind would fail.
    expect_request(seen[0], row.sent);
  }
  // A refused activation is the engine's answer, passed on.
  engine_.answer("/api/storage-policy/activate", 400, R"({"error":"The storage folder does not exist."})");
  shell::Reply refused = shell_.invoke("activate_storage_policy", R"({"policy":{}})");
  EXPECT_FALSE(refused.ok);
  // The shell gives the bare sentence from the error field, not the JSON around it.
  EXPECT_EQ(refused.payload, "The storage folder does not exist.");

  EXPECT_FALSE(shell_.invoke("test_storage_policy", "{}").ok);
  EXPECT_FALSE(shell_.invoke("activate_storage_policy", "{}").ok);
  // The one request is the refused activation. The two calls without a policy were stopped before
  // the engine.
  EXPECT_EQ(engine_.take().size(), 1u);
}

TEST_F(StoragePolicyCommands, ThePickerGivesTheChosenPathAsTextOrNullForACancel) {
  // Scripted answers are used up in order, one for each call below.
  dialogs_->answer_path(Kind::pick_folder, "/media/ext drive/Photos library/");
  dialogs_->answer_path(Kind::pick_folder, std::nullopt);
  // A Linux name that is not UTF-8: the invalid bytes read as U+FFFD, the rest stays.
  dialogs_->answer_path(Kind::pick_folder, std::string("/srv/caf\xE9/\xFFnotes"));

  shell::Reply chosen = shell_.invoke("pick_storage_folder");
  ASSERT_TRUE(chosen.ok) << chosen.payload;
  // The spaces and the trailing slash survive: the path is not normalised.
  EXPECT_EQ(chosen.payload, R"("/media/ext drive/Photos library/")");
  shell::Reply cancelled = shell_.invoke("pick_storage_folder");
  ASSERT_TRUE(cancelled.ok) << cancelled.payload;
  EXPECT_EQ(cancelled.payload, "null");
  shell::Reply lossy = shell_.invoke("pick_storage_folder");
  ASSERT_TRUE(lossy.ok) << lossy.payload;
  // EF BF BD is U+FFFD in UTF-8. The bytes E9 and FF each become one replacement, and the slash
  // between them is untouched.
  EXPECT_EQ(lossy.payload, "\"/srv/caf\xEF\xBF\xBD/\xEF\xBF\xBDnotes\"");

  ASSERT_EQ(dialogs_->requests().size(), 3u);
  // Only the title is set, so the comparison below also fails if the command fills in another
  // field of the request.
  platform::FileDialogRequest expected;
  expected.title = "Choose AI Qor Studio Storage";
  for (const auto& request : dialogs_->requests()) {
    EXPECT_EQ(request.kind, Kind::pick_folder);
    EXPECT_EQ(std::get<platform::FileDialogRequest>(request.details), expected);
  }
  // Nothing is left over, so each call opened exactly one dialog.
  EXPECT_EQ(dialogs_->pending(), 0u);
  EXPECT_TRUE(engine_.take().empty());
}

TEST_F(StoragePolicyCommands, APickerThatFailsSaysSoInsteadOfActingAsACancel) {
  // A cancel would be a successful reply of null. A failure must stay distinct from it, or the
  // page would take a broken dialog for the user's choice.
  dialogs_->fail_next(Kind::pick_folder, "no display");
  shell::Reply reply = shell_.invoke("pick_storage_folder");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "The storage folder picker stopped unexpectedly: no display");
}

// Throws from the folder dialog, as a dialog toolkit failing underneath might.
class ThrowingPolicyDialogs final : public platform::Dialogs {
 public:
  // The methods other than pick_folder return an error instead of throwing, so a picker that
  // called the wrong dialog would give a different message and fail the test.
  Result<std::optional<std::filesystem::path>> open_file(const platform::FileDialogRequest&) override { return fail("unused"); }
  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FileDialogRequest&) override {
    throw std::runtime_error("the dialog went away");
  }
  Result<std::optional<std::filesystem::path>> save_file(const platform::FileDialogRequest&) override { return fail("unused"); }
  Status show_message(const platform::MessageRequest&) override { return fail("unused"); }
  Result<bool> confirm(const platform::MessageRequest&) override { return fail("unused"); }
};

// Calls the picker directly, without the router. A thrown exception gets the same opening words as
// a dialog that returns an error, so callers have one form to handle.
TEST(StoragePolicyPicker, ATaskThatThrowsGivesItsDescription) {
  ThrowingPolicyDialogs dialogs;
  auto picked = pick_storage_folder(dialogs);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message, "The storage folder picker stopped unexpectedly: the dialog went away");
}

TEST(StoragePolicyCommandsOffline, ForwardsGiveTheLinksSentenceWhileThePickerStillWorks) {
  testhooks::FakeShell shell;
  auto dialogs = std::make_shared<testhooks::ScriptedDialogs>();
  // Installing needs no running engine; the failure appears only when a command is sent.
  auto link = recording_test::link_to(engine::forge::refused_base());
  ASSERT_TRUE(install_storage_policy_commands(shell.router(), {link, dialogs}));
  // Each command gets arguments it accepts, so the connection is the only thing that can fail.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_storage_policy", "{}"},
           {"test_storage_policy", R"({"policy":{}})"},
           {"activate_storage_policy", R"({"policy":{}})"},
           {"rollback_storage_policy", "{}"}}) {
    shell::Reply reply = shell.invoke(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.payload, "The internal engine is not running. Restart AI Qor Studio.") << command;
  }
  // Works with the engine unreachable because the picker uses only the dialogs.
  dialogs->answer_path(Kind::pick_folder, "/home/me/Studio");
  shell::Reply picked = shell.invoke("pick_storage_folder");
  EXPECT_TRUE(picked.ok) << picked.payload;
  EXPECT_EQ(picked.payload, R"("/home/me/Studio")");
}

TEST(StoragePolicyCommandsInstall, NeedsADialogService) {
  testhooks::FakeShell shell;
  // With no services given, installation itself reports the failure instead of leaving a picker
  // command that breaks on first use.
  EXPECT_FALSE(install_storage_policy_commands(shell.router(), {}));
}

}  // namespace
}  // namespace qor::app::studio
