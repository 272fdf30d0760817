/*
 * Checks that opening a folder or URL starts xdg-open with the target as a single untouched
 * argument. A fake xdg-open placed first on PATH writes what it received to a file, which the
 * tests read back. The environment handed to XdgOpener decides both where the program is found and
 * where the fake writes.
 */
#include "platform/desktop/opener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

// A stand-in xdg-open that records its arguments and its pid, then exits.
struct FakeDesktop {
  test::TempDir dir;
  Environment env;

  FakeDesktop() {
    // Records the argument count, each argument on its own line, then the script's pid. The final
    // mv makes the finished record appear in one step, so the reader cannot catch part of it.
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
  // A space, a semicolon and two command substitutions: a shell anywhere in between would split or
  // run this, changing the count or the text.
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
    // What follows the count and the target is the pid line.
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
  // Refused targets must be turned down before the program starts, so no record exists.
  EXPECT_FALSE(std::filesystem::exists(desk.dir / "out"));

  Environment bare;
  // This folder does not exist, so the lookup finds nothing even if the machine has a real
  // xdg-open.
  bare.set("PATH", (desk.dir / "nothing").string());
  EXPECT_EQ(XdgOpener(bare).open_folder("/tmp").error().message, "xdg-open was not found on PATH");
}

}  // namespace
}  // namespace qor::platform
