// The Archive in the real window on a private Xvfb display, against the stand-in engine the
// studio starts itself: an image generated through the Create button appears in Recent Work, and
// the media viewer opens it with the prompt its file carries (the screenshot is not blank).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneArchive = StudioWindowTest;

// Turns Visual Privacy off, queues one image, waits for it, then opens it from Recent Work.
constexpr std::string_view kArchivePageScript = R"js(
  const out = {};
  await until(() => document.querySelector(".model-family"), 240000);
  if (document.body.classList.contains("privacy-mode")) $("privacyButton").click();
  const prompt = $("promptInput");
  prompt.value = "a paper lantern over still water";
  prompt.dispatchEvent(new Event("input", { bubbles: true }));
  if (!(await until(() => !$("queueButton").disabled, 60000))) {
    out.reason = $("queueSubmitStatus").textContent;
    return JSON.stringify(out);
  }
  $("queueButton").click();
  await until(() => $("runStatusTitle").textContent === "Complete", 180000);
  out.status = $("runStatusTitle").textContent;

  document.querySelector("[data-view='archive']").click();
  document.querySelector("[data-archive-mode='all']").click();
  await until(() => document.querySelector("#archiveGrid .card-media"), 60000);
  out.summary = $("archiveSummary").textContent;
  const card = document.querySelector("#archiveGrid .card-media");
  out.card = card ? card.getAttribute("aria-label") : null;
  if (!card) return JSON.stringify(out);
  card.click();
  out.viewer = !$("archiveViewer").hidden;
  out.image = await until(() => ($("archiveViewerImage").getAttribute("src") || "").startsWith("data:image/png"), 60000);
  const block = await until(() => document.querySelector("#archiveViewerDetails .text-block-body"), 60000);
  out.prompt = block ? block.textContent : null;
  out.title = $("archiveViewerTitle").textContent;
  out.state = (document.querySelector("#archiveViewerDetails .details-state") || {}).textContent || null;
  await sleep(500);
  return JSON.stringify(out);
)js";

TEST_F(QorvaneArchive, AGeneratedImageAppearsInRecentWorkAndOpensWithItsEmbeddedPrompt) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "archive", .page_script = kArchivePageScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  ASSERT_EQ(text_at(report, {"status"}), "Complete") << seen;
  EXPECT_EQ(text_at(report, {"summary"}), "1 saved image, newest first.") << seen;
  const std::string card = text_at(report, {"card"});
  EXPECT_TRUE(card.starts_with("Open ") && card.ends_with(".png")) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"viewer"})), "true") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"image"})), "true") << seen;
  EXPECT_EQ(text_at(report, {"prompt"}), "a paper lantern over still water") << seen;
  EXPECT_EQ("Open " + text_at(report, {"title"}), card) << seen;
  EXPECT_EQ(text_at(report, {"state"}), "Embedded") << seen;

  expect_drawn_then_close("archive");
}

}  // namespace
}  // namespace qor::app::webview
