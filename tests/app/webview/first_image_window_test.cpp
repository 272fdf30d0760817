// A new user's first image, in the real window on a private Xvfb screen of 1280 x 1024 (the
// default screen of xvfb-run), against the stand-in engine the studio starts itself: the window
// opens no larger than the screen, the finished run counts the image it saved, the Create viewer
// shows the saved image with its model's display name and its generation record, the saved PNG
// carries that record in an iTXt chunk, Compare and the Archive viewer name the model as the Create
// viewer does, and the Queue and Review column opens whole on screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/webview/studio_window_test.hpp"
#include "core/json_reader.hpp"
#include "support/png_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;

class QorvaneFirstImage : public StudioWindowTest {
 protected:
  QorvaneFirstImage() { screen = "1280x1024x24"; }
};

// Queues one image, waits for the run to end and the viewer to settle on the saved image, then
// opens the Queue and Review sheet and reports where it lies.
constexpr std::string_view kFirstImagePageScript = R"js(
  const out = { window: [innerWidth, innerHeight], screen: [screen.width, screen.height] };
  if (!(await promptWithPrivacyOff("a paper lantern over still water"))) {
    out.reason = $("queueSubmitStatus").textContent;
    return JSON.stringify(out);
  }
  $("queueButton").click();
  await until(() => $("runStatusTitle").textContent === "Complete", 180000);
  out.status = $("runStatusTitle").textContent + " · " + $("runStatusDetail").textContent;

  const image = $("createImage");
  const details = $("createMetadata");
  const facts = () => Object.fromEntries([...details.querySelectorAll(".fact-list dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  await until(() => !image.hidden && image.alt === "Completed generated image" && facts().File, 60000);
  out.viewer = { alt: image.alt, png: (image.getAttribute("src") || "").startsWith("data:image/png"), shown: !image.hidden };
  out.details = { head: (details.querySelector(".details-head, h3, strong") || {}).textContent || "", facts: facts() };
  out.live = details.textContent.includes("Live preview");

  // A second run of two images, then Compare (it picks that run's two images) and the Archive
  // viewer name the model as the Create viewer does.
  const modelFacts = (root) => [...root.querySelectorAll(".fact-list dt")].filter((dt) => dt.textContent === "Model").map((dt) => dt.nextElementSibling.textContent);
  $("imagesPerModel").value = "2";
  $("imagesPerModel").dispatchEvent(new Event("input", { bubbles: true }));
  await until(() => !$("queueButton").disabled, 10000);
  $("queueButton").click();
  await until(() => $("runStatusTitle").textContent === "Complete" && $("runStatusDetail").textContent === "2 images saved", 180000);
  // Compare picks from the saved runs, which the page reads again once it has seen the run end.
  await until(() => $("reviewCount").textContent === "3 to Review", 30000);
  $("openCompare").click();
  const compare = $("compareGrid");
  await until(() => !$("imageCompareViewer").hidden && modelFacts(compare).length === 2, 30000);
  out.compare = modelFacts(compare);
  document.querySelector('#imageCompareViewer [aria-label="Close Compare"]').click();
  document.querySelector("[data-view='archive']").click();
  await until(() => document.querySelector("#archiveGrid .card-media"), 30000);
  document.querySelector("#archiveGrid .card-media").click();
  await until(() => !$("archiveViewer").hidden && modelFacts($("archiveViewerDetails")).length, 30000);
  out.archive = modelFacts($("archiveViewerDetails"));
  $("archiveViewerClose").click();
  document.querySelector("[data-view='create']").click();

  const sheet = $("openQueueSheet");
  if (sheet && getComputedStyle(sheet).display !== "none") sheet.click();
  const panel = document.querySelector(".queue-panel");
  await until(() => panel.classList.contains("sheet-open") || getComputedStyle(sheet).display === "none", 5000);
  await sleep(800);  // the sheet slides in
  const box = panel.getBoundingClientRect();
  out.queue = { left: Math.round(box.left), right: Math.round(box.right), top: Math.round(box.top), bottom: Math.round(box.bottom),
                visible: getComputedStyle(panel).visibility, review: $("reviewCount").textContent };
  return JSON.stringify(out);
)js";

TEST_F(QorvaneFirstImage, OnA1280By1024ScreenTheWindowFitsAndTheSavedImageShowsWithItsRecord) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "first-image", .page_script = kFirstImagePageScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  auto windows = studio_windows(tmp, display);
  ASSERT_TRUE(windows && windows->size() == 1) << "expected one studio window";
  EXPECT_LE(windows->front().width, 1280) << seen;
  EXPECT_LE(windows->front().height, 1024) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"window"})), "[1280,900]") << seen;

  EXPECT_EQ(text_at(report, {"status"}), "Complete · 1 image saved") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"viewer"})), R"({"alt":"Completed generated image","png":true,"shown":true})")
      << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"live"})), "false") << seen;
  EXPECT_EQ(text_at(report, {"details", "facts", "Model"}), "Stand-in Gradient") << seen;
  // The image's name as the engine knows it: a path below the media folder.
  const std::string file = text_at(report, {"details", "facts", "File"});
  EXPECT_TRUE(file.ends_with(".png")) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"compare"})), R"(["Stand-in Gradient","Stand-in Gradient"])") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"archive"})), R"(["Stand-in Gradient"])") << seen;

  // The Queue and Review column lies whole inside the window.
  EXPECT_EQ(text_at(report, {"queue", "visible"}), "visible") << seen;
  auto edge = [&](std::string_view side) {
    const json::Value* at = member(report, {"queue", side});
    return at ? at->as_double().value_or(-1) : -1;
  };
  EXPECT_GE(edge("left"), 0) << seen;
  EXPECT_LE(edge("right"), 1280) << seen;
  EXPECT_GE(edge("top"), 0) << seen;
  EXPECT_LE(edge("bottom"), 900) << seen;
  EXPECT_GT(edge("right") - edge("left"), 250) << seen;

  // The saved PNG carries its generation record inside the file.
  std::optional<fs::path> saved;
  for (const auto& entry : fs::recursive_directory_iterator(tmp / "root")) {
    if (entry.is_regular_file() && entry.path().generic_string().ends_with("/" + file)) saved = entry.path();
  }
  ASSERT_TRUE(saved) << file << " is not under the data root";
  auto text = test::png_itxt(test::read_file(*saved), "qor-generation");
  ASSERT_TRUE(text) << *saved << " has no iTXt chunk with the generation record";
  auto record = json::parse(*text);
  ASSERT_TRUE(record) << *text;
  EXPECT_EQ(text_at(*record, {"prompt"}), "a paper lantern over still water");
  EXPECT_EQ(text_at(*record, {"modelId"}), "qor-gradient");
  EXPECT_EQ(text_at(*record, {"modelDisplayName"}), "Stand-in Gradient");

  expect_drawn_then_close("first-image-queue-column");
}

}  // namespace
}  // namespace qor::app::webview
