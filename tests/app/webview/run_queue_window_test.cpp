// A whole run in the real window on a private Xvfb display, against the stand-in engine the
// studio starts itself: with Visual Privacy off, a prompt queued by the Create button goes
// through the engine's queue to "Complete", and the finished output shows in the Create viewer
// (the screenshot is not blank).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneRunQueue = StudioWindowTest;

// Turns Visual Privacy off, waits for a ready queue button, queues a prompt and follows the run
// until the engine reports it complete and the viewer shows its output.
constexpr std::string_view kRunQueuePageScript = R"js(
  const out = {};
  const ready = await promptWithPrivacyOff("a quiet harbour at dawn");
  out.privacy = document.body.classList.contains("privacy-mode");
  out.button = $("queueButton").textContent;
  if (!ready) {
    out.reason = $("queueSubmitStatus").textContent;
    return JSON.stringify(out);
  }
  $("queueButton").click();
  // The stand-in engine finishes in well under a second; a loaded machine can miss the running
  // state between two status polls, so a run seen only finished is no failure.
  out.running = await until(() => {
    const title = $("runStatusTitle").textContent;
    if (title === "Generating") return $("serviceStatusText").textContent;
    return title === "Complete" ? "finished before a poll saw it" : "";
  }, 60000);
  await until(() => $("runStatusTitle").textContent === "Complete", 180000);
  out.status = $("runStatusTitle").textContent;
  out.chip = $("serviceStatusText").textContent;
  out.message = $("queueSubmitStatus").textContent;
  out.viewer = await completedViewer();
  out.expand = !$("expandViewer").disabled;
  await sleep(500);
  return JSON.stringify(out);
)js";

TEST_F(QorvaneRunQueue, QueuesAPromptThatCompletesAndShowsItsOutputInTheViewer) {
  ASSERT_NO_FATAL_FAILURE(open({.page_script = kRunQueuePageScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  EXPECT_EQ(json::to_compact(*member(report, {"privacy"})), "false") << seen;
  EXPECT_EQ(text_at(report, {"button"}), "Queue 1 Image →") << seen;
  EXPECT_TRUE(text_at(report, {"running"}) == "NPU Active" || text_at(report, {"running"}) == "finished before a poll saw it")
      << seen;
  EXPECT_EQ(text_at(report, {"status"}), "Complete") << seen;
  EXPECT_TRUE(text_at(report, {"message"}).starts_with("Batch 1 confirmed · 1 model queued.") ||
              text_at(report, {"message"}).empty())
      << seen;
  ASSERT_TRUE(member(report, {"viewer"})) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"viewer"})), R"({"shown":true,"png":true,"alt":"Completed generated image"})")
      << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"expand"})), "true") << seen;
  EXPECT_EQ(text_at(report, {"chip"}), "NPU Ready") << seen;

  expect_drawn_then_close("run-queue");
}

}  // namespace
}  // namespace qor::app::webview
