// The built qorvane program: the headless bootstrap switch without a display, and the real window
// on a private Xvfb display (the page loads, a call goes through the real router, a native event
// reaches the page, a second start opens no second window, a screenshot is not blank).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/webview/studio_process.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace studio_test;

TEST(Qorvane, BootstrapSwitchRunsHeadlessAndNeverTouchesTheDisplay) {
  test::TempDir tmp;
  fs::create_directories(tmp / "root");
  auto outcome = run(tmp, "bootstrap", qorvane_path(), {"--bootstrap-bundled-runtimes"},
                     studio_environment(tmp, std::nullopt));
  ASSERT_TRUE(outcome);
  // The root holds no runtime volume (and a sanitizer build's runtime manager is too large for the
  // program): the bootstrap fails, saying why on one line.
  EXPECT_EQ(outcome->status, (platform::ExitStatus{1, 0}));
  EXPECT_NE(outcome->out.find("[runtime-bootstrap] state=failed phase=complete"), std::string::npos) << outcome->out;
  EXPECT_TRUE(outcome->err == "[runtime-bootstrap] The required system runtime volume is missing.\n" ||
              outcome->err ==
                  "[runtime-bootstrap] AI Qor Studio's runtime manager is redirected or invalid. Repair or reinstall the app.\n")
      << outcome->err;
  // No single-instance lock, no web view data: nothing of the windowed studio was created.
  EXPECT_TRUE(fs::is_empty(tmp / "root"));
}

TEST(Qorvane, AnyOtherCommandLineStartsTheWindowedStudio) {
  test::TempDir tmp;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--bootstrap-bundled-runtimes", "--extra"}, {"--Bootstrap-Bundled-Runtimes"}, {}}) {
    auto outcome = run(tmp, "windowed", qorvane_path(), args, studio_environment(tmp, std::nullopt));
    ASSERT_TRUE(outcome);
    // Without a display the windowed studio cannot be built.
    EXPECT_EQ(outcome->status, (platform::ExitStatus{101, 0}));
    EXPECT_EQ(outcome->out, "");
    EXPECT_EQ(outcome->err, "error while building AI Qor Studio: cannot open the display\n");
  }
}

TEST(Qorvane, RealWindowLoadsThePageAnswersCallsAndStaysSingle) {
  test::TempDir tmp;
  Xvfb xvfb(tmp);
  ASSERT_TRUE(xvfb.display()) << "Xvfb did not start: " << test::read_file(tmp / "xvfb.err");
  const std::string display = *xvfb.display();

  platform::Environment env = studio_environment(tmp, display);
  fs::path probe = tmp / "probe.json";
  env.set("QORVANE_TEST_PROBE", probe.string());
  Child studio(tmp, "studio", qorvane_path(), {}, env);
  ASSERT_TRUE(studio.started()) << studio.spawn_error();

  // A loaded 2-core machine may need a long while for the first web process.
  auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!fs::exists(probe) && std::chrono::steady_clock::now() < deadline && studio.running()) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(fs::exists(probe)) << "the page did not report; studio stderr:\n" << studio.err();
  auto report = json::parse(test::read_file(probe));
  ASSERT_TRUE(report) << report.error().message << "\n" << test::read_file(probe);

  EXPECT_EQ(text_at(*report, {"calls", "title"}), "AI Qor Studio");
  EXPECT_EQ(text_at(*report, {"calls", "href"}), "qor-app://localhost/");
  EXPECT_EQ(text_at(*report, {"calls", "bridge"}), "function/function");
  EXPECT_EQ(text_at(*report, {"calls", "missingKey", "error"}),
            "invalid args `runNext` for command `queue_run_next`: command queue_run_next missing required key runNext");
  EXPECT_EQ(text_at(*report, {"calls", "wrongType", "error"}),
            "invalid args `enabled` for command `set_visual_privacy`: invalid type: string \"true\", expected a "
            "boolean");
  EXPECT_EQ(text_at(*report, {"calls", "unknown", "error"}), "Command Get_Models not found");
  // An answer with characters beyond ASCII reaches the page unchanged.
  EXPECT_EQ(text_at(*report, {"calls", "unknownText", "error"}), "Command Get_Mod\u00e8ls_\U0001F3A8 not found");
  // The body ran on a worker and came back with the engine's reply, or with the request link's
  // sentence while the engine the studio starts is not ready yet; never one of the router's answers.
  const json::Value* body_ok = member(*report, {"calls", "body", "ok"});
  ASSERT_TRUE(body_ok && body_ok->if_bool()) << json::to_compact(*report);
  if (*body_ok->if_bool()) {
    const json::Value* models = member(*report, {"calls", "body", "value", "models"});
    EXPECT_TRUE(models && models->if_object()) << json::to_compact(*report);
  } else {
    const std::string body_error = text_at(*report, {"calls", "body", "error"});
    for (std::string_view router :
         {"Command ", "invalid args", "This command is not included in this build.", "App commands"}) {
      EXPECT_FALSE(body_error.starts_with(router)) << body_error;
    }
  }
  // The media scheme answered (with the stand-in's 404) from its own thread: the video fails
  // to load rather than waiting forever or being blocked by the page's policy.
  EXPECT_TRUE(text_at(*report, {"calls", "media"}).starts_with("error ")) << text_at(*report, {"calls", "media"});
  EXPECT_EQ(text_at(*report, {"event", "event"}), "qorvane-test-probe");
  const json::Value* payload = member(*report, {"event", "payload"});
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::to_compact(*payload), R"({"probe":true,"n":1})");

  EXPECT_EQ(count_studio_windows(tmp, display), 1);

  // A second start hands over to the running studio and ends; still one window.
  platform::Environment second_env = studio_environment(tmp, display);
  auto second = run(tmp, "second", qorvane_path(), {}, second_env, 120s);
  ASSERT_TRUE(second) << "the second start did not end";
  EXPECT_EQ(second->status, (platform::ExitStatus{0, 0})) << second->err;
  EXPECT_TRUE(studio.running());
  EXPECT_EQ(count_studio_windows(tmp, display), 1);

  // What the X server shows: the window's page, not a blank surface.
  fs::path shot = tmp / "screen.png";
  auto taken = run(tmp, "import", "/usr/bin/import", {"-display", display, "-window", "root", shot.string()},
                   platform::Environment::current(), 120s);
  ASSERT_TRUE(taken && taken->status.success()) << (taken ? taken->err : "import did not end");
  auto colours = run(tmp, "identify", "/usr/bin/identify", {"-format", "%k", shot.string()},
                     platform::Environment::current(), 120s);
  ASSERT_TRUE(colours && colours->status.success()) << (colours ? colours->err : "identify did not end");
  EXPECT_GE(std::stoi(colours->out), 8) << "the screenshot is blank";
}

}  // namespace
}  // namespace qor::app::webview
