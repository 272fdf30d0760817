/*
 * Calls the shell commands through a fake shell's router and checks both the reply and the effect
 * of each. The fixture installs them with doubles for the opener and the clipboard, which record
 * what reached them and can be told to fail; a failure reply then joins a fixed lead text to the
 * double's message. The engine test registers a BackendManager only after installation, so the
 * command has to look it up when it is called.
 */
#include "app/main/shell_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/clipboard_double.hpp"
#include "testhooks/fake_shell.hpp"
#include "testhooks/opener_double.hpp"

namespace qor::app::main {
namespace {
namespace fs = std::filesystem;
using shell::Reply;
using testhooks::FakeShell;
using testhooks::KeptClipboard;
using testhooks::RecordingOpener;

const std::string kRefusedReply(kTextSizeRefused);

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own shared pointers to the doubles, so a test can read them or make
    // them fail after installation.
    ShellCommandServices services{engine::EngineFolders{tmp_ / "local", tmp_.path()}, opener_, clipboard_};
    ASSERT_TRUE(install_shell_commands(shell_.router(), services));
  }

  test::TempDir tmp_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<KeptClipboard> clipboard_ = std::make_shared<KeptClipboard>();
  FakeShell shell_;
};

TEST_F(ShellCommandsTest, TextSizeAcceptsOnlyTheListedScales) {
  for (const char* scale : {"0.8", "0.9", "1", "1.1", "1.25", "1.5", "1.75", "2", "1.2500000000000000"}) {
    Reply reply = shell_.invoke("set_ui_zoom", std::string(R"({"scale":)") + scale + "}");
    EXPECT_TRUE(reply.ok) << scale << " " << reply.payload;
    EXPECT_EQ(reply.payload, "null");
    EXPECT_DOUBLE_EQ(shell_.window("main")->zoom(), std::stod(scale));
  }
  ASSERT_TRUE(shell_.invoke("set_ui_zoom", R"({"scale":1.25})").ok);
  // 1.1000000000000003 is one double step above 1.1, about 2.2e-16 away, and is refused.
  // 0.7999999999999999 below is one step under 0.8, about 1.1e-16 away, and passes. The allowance
  // is therefore narrower than one step at 1.1.
  for (const char* scale : {"1.3", "0", "-1", "1.1000000000000003", "1e308"}) {
    Reply reply = shell_.invoke("set_ui_zoom", std::string(R"({"scale":)") + scale + "}");
    EXPECT_FALSE(reply.ok) << scale;
    EXPECT_EQ(reply.payload, kRefusedReply) << scale;
  }
  // Still the value set before the loop, as a refusal must leave the zoom alone. 1.25 has an exact
  // binary form, so plain equality works.
  EXPECT_EQ(shell_.window("main")->zoom(), 1.25);
  EXPECT_FALSE(is_accepted_text_size(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(is_accepted_text_size(std::nan("")));
  EXPECT_TRUE(is_accepted_text_size(0.1 + 1.0));  // 1.1 as the page may compute it
  EXPECT_TRUE(is_accepted_text_size(0.7999999999999999));  // one step below 0.8

  // Here the scale is valid and the window fails, so the reply carries the window's message
  // instead of kRefusedReply.
  shell_.window("main")->fail_next("the view went away");
  Reply failed = shell_.invoke("set_ui_zoom", R"({"scale":1})");
  EXPECT_EQ(failed.payload, "Could not change text size: the view went away");
}

TEST_F(ShellCommandsTest, VisualPrivacyIsAnnouncedToThePage) {
  Reply reply = shell_.invoke("set_visual_privacy", R"({"enabled":false})");
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, R"({"enabled":false,"schemaVersion":1})");
  // The page gets the new state twice, as the reply and as one event with the same payload.
  auto events = shell_.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "visual-privacy-changed");
  EXPECT_EQ(events[0].payload_json, R"({"enabled":false,"schemaVersion":1})");

  // A failed announcement turns the whole command into an error, although the requested value was
  // valid.
  shell_.fail_next_emit("no listeners");
  EXPECT_EQ(shell_.invoke("set_visual_privacy", R"({"enabled":true})").payload,
            "Could not synchronize Visual Privacy: no listeners");
}

TEST_F(ShellCommandsTest, LogFolderIsCreatedPrivateAndOpened) {
  Reply reply = shell_.invoke("open_log_folder");
  ASSERT_TRUE(reply.ok) << reply.payload;
  fs::path folder = tmp_ / "local/logs";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(opener_->calls().size(), 1u);
  EXPECT_EQ(opener_->calls()[0].target, folder.string());

  opener_->fail_with("xdg-open was not found on PATH");
  EXPECT_EQ(shell_.invoke("open_log_folder").payload,
            "Could not open the application log folder: xdg-open was not found on PATH");
}

TEST(ShellCommandsFolderTest, AnUnusableLogFolderStartsNoProgram) {
  test::TempDir tmp;
  // A plain file named local makes local/logs impossible to create even for root, whom permission
  // bits would not stop.
  tmp.write("local", "a file where the folder belongs");
  RecordingOpener opener;
  auto blocked = open_log_folder(engine::EngineFolders{tmp / "local", tmp.path()}, opener);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message.rfind("Could not create the backend log folder: ", 0), 0u);
  EXPECT_TRUE(opener.calls().empty());
}

TEST_F(ShellCommandsTest, CopiedTextReachesTheClipboardAndARefusalSaysWhy) {
  // This text tests the trip through JSON with line breaks, quotes, a two-byte UTF-8 letter and a
  // backslash followed by u0000. That last part is six ordinary characters, not a zero byte, and
  // must arrive undecoded.
  const std::string text = "{\n  \"format\": \"qor-support-diagnostics\",\n  \"note\": \"caf\u00e9 \\u0000\"\n}";
  json::Object args;
  args.push_back("text", text);
  Reply reply = shell_.invoke("write_clipboard_text", json::to_compact(json::Value(std::move(args))));
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, "null");
  EXPECT_EQ(clipboard_->text(), text);

  clipboard_->fail_with("the display did not hand the clipboard over");
  EXPECT_EQ(shell_.invoke("write_clipboard_text", R"({"text":"later"})").payload,
            "Could not copy to the clipboard: the display did not hand the clipboard over.");
  EXPECT_EQ(clipboard_->text(), text);

  // This shell gets no clipboard. Installation still succeeds, and the lack shows only when the
  // command is called.
  FakeShell bare;
  ASSERT_TRUE(install_shell_commands(bare.router(), {engine::EngineFolders{tmp_ / "local", tmp_.path()}, opener_, nullptr}));
  EXPECT_EQ(bare.invoke("write_clipboard_text", R"({"text":"x"})").payload,
            "Could not copy to the clipboard: no clipboard is available.");
}

TEST_F(ShellCommandsTest, EnsureBackendRunningStartsTheEngineOnceThenReusesIt) {
  // No BackendManager is registered yet, so the command must answer with an error.
  EXPECT_EQ(shell_.invoke("ensure_backend_running").payload,
            "The backend recovery task stopped unexpectedly: the engine supervisor is not running.");

  std::ostringstream err;
  engine::BackendSettings settings = test::stand_in_settings(tmp_, test::free_port(), test::make_runtime_folder(tmp_));
  settings.err = &err;
  std::atomic<bool> reconnect{false};
  settings.reconnect_flag = &reconnect;
  shell_.state().manage(std::make_shared<engine::BackendManager>(std::move(settings)));

  Reply first = shell_.invoke("ensure_backend_running", "{}", "main", std::chrono::seconds(120));
  ASSERT_TRUE(first.ok) << first.payload;
  auto launched = json::parse(first.payload);
  ASSERT_TRUE(launched);
  EXPECT_EQ(*launched->find("started"), json::Value(true));
  EXPECT_TRUE(launched->find("python"));

  Reply second = shell_.invoke("ensure_backend_running", "{}", "main", std::chrono::seconds(120));
  ASSERT_TRUE(second.ok) << second.payload;
  auto reused = json::parse(second.payload);
  // Reuse shows in three ways: started is false, the build id equals that of the first reply, and
  // there is no backend entry.
  EXPECT_EQ(*reused->find("started"), json::Value(false));
  EXPECT_EQ(*reused->find("engineBuildId"), *launched->find("engineBuildId"));
  EXPECT_FALSE(reused->find("backend"));
}

}  // namespace
}  // namespace qor::app::main
