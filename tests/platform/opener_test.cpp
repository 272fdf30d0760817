#include "platform/opener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/dialogs_double.hpp"
#include "platform/opener_double.hpp"
#include "process_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

// A stand-in xdg-open that records its arguments and its pid, then exits.
struct FakeDesktop {
  test::TempDir dir;
  Environment env;

  FakeDesktop() {
    const auto script = dir.write("bin/xdg-open",
                                  "#!/bin/sh\n"
                                  "{ echo \"$#\"; printf '%s\\n' \"$@\"; echo $$; } > \"$OUT.tmp\"\n"
                                  "mv \"$OUT.tmp\" \"$OUT\"\n");
    ::chmod(script.c_str(), 0755);
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    env.set("OUT", (dir / "out").string());
  }
  std::string record() { return test::wait_for_lines(dir / "out"); }
};

TEST(XdgOpener, PassesTheTargetAsOneArgumentAndReapsTheProgram) {
  const std::string folder = "/srv/a b;$(touch x)`y`";
  const std::string url = "https://example.com/?a=1&b=$HOME";
  for (bool is_url : {false, true}) {
    FakeDesktop desk;
    XdgOpener opener(desk.env);
    auto opened = is_url ? opener.open_url(url) : opener.open_folder(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string record = desk.record();
    const std::string expected_head = "1\n" + (is_url ? url : folder) + "\n";
    ASSERT_EQ(record.substr(0, expected_head.size()), expected_head);
    const pid_t pid = std::stoi(record.substr(expected_head.size()));
    // Our child: once it ends, only our own reaping removes it from /proc.
    EXPECT_TRUE(test::eventually([&] { return test::is_reaped(pid); }));
  }
}

TEST(XdgOpener, RefusesWhatCouldReadAsAnOptionAndReportsAMissingOpener) {
  FakeDesktop desk;
  XdgOpener opener(desk.env);
  EXPECT_EQ(opener.open_folder("relative/folder").error().message,
            "the folder to open is not an absolute path: relative/folder");
  EXPECT_EQ(opener.open_url("--help").error().message, "not a URL: --help");
  EXPECT_EQ(opener.open_url("").error().message, "not a URL: ");
  EXPECT_FALSE(std::filesystem::exists(desk.dir / "out"));

  Environment bare;
  bare.set("PATH", (desk.dir / "nothing").string());
  EXPECT_EQ(XdgOpener(bare).open_folder("/tmp").error().message, "xdg-open was not found on PATH");
}

TEST(Doubles, RecordAndAnswerAsScripted) {
  RecordingOpener opener;
  ASSERT_TRUE(opener.open_folder("/a"));
  opener.fail_with("no desktop");
  EXPECT_EQ(opener.open_url("https://x").error().message, "no desktop");
  EXPECT_EQ(opener.calls(), (std::vector<RecordingOpener::Call>{{RecordingOpener::Call::Kind::folder, "/a"},
                                                                 {RecordingOpener::Call::Kind::url, "https://x"}}));

  using Kind = ScriptedDialogs::Kind;
  ScriptedDialogs dialogs;
  dialogs.answer_path(Kind::save_file, std::filesystem::path("/out/b.zip"));
  dialogs.answer_path(Kind::open_file, std::nullopt);
  dialogs.answer_confirm(true);
  FileDialogRequest save{"Export", {{"ZIP support bundle", {"zip"}}}, std::nullopt, "b.zip"};
  EXPECT_EQ(dialogs.save_file(save).value_or(std::nullopt), std::filesystem::path("/out/b.zip"));
  auto cancelled = dialogs.open_file({});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // Asking for another dialog than the one scripted next fails visibly.
  EXPECT_EQ(dialogs.show_message({}).error().message, "scripted confirm but asked for show_message");
  EXPECT_EQ(dialogs.confirm({"Delete?", "Sure?", MessageKind::warning}).value_or(false), true);
  EXPECT_EQ(dialogs.pending(), 0u);
  ASSERT_EQ(dialogs.requests().size(), 4u);
  EXPECT_EQ(std::get<FileDialogRequest>(dialogs.requests()[0].details), save);
}

}  // namespace
}  // namespace qor::platform
