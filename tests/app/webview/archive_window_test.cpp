// The Archive in the real window on a private Xvfb display, against the stand-in engine the
// studio starts itself: an image generated through the Create button appears in Recent Work, and
// the media viewer opens it with the prompt its file carries (the screenshot is not blank); and
// what a session saved, pinned and filed is still there when the studio starts again on the same
// data root.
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

// The page script does all the clicking and returns one JSON report, which the checks below read.
// It leaves early with a reason if the Create button never becomes enabled, and without the viewer
// fields if no card appears. The card's label is read before the click, so that it can be compared
// with the title the viewer shows afterwards.
TEST_F(QorvaneArchive, AGeneratedImageAppearsInRecentWorkAndOpensWithItsEmbeddedPrompt) {
  // A fatal failure inside open only returns from open itself; this wrapper also ends the test, so
  // page.json is not dereferenced without a report.
  ASSERT_NO_FATAL_FAILURE(open({.name = "archive", .page_script = kArchivePageScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  // An ASSERT, because the remaining fields mean nothing unless the run completed. The script does
  // not check whether its wait timed out but records the title it finds, so a stuck run shows its
  // last status here.
  ASSERT_EQ(text_at(report, {"status"}), "Complete") << seen;
  // The exact count requires a data root that held no images before this test.
  EXPECT_EQ(text_at(report, {"summary"}), "1 saved image, newest first.") << seen;
  const std::string card = text_at(report, {"card"});
  EXPECT_TRUE(card.starts_with("Open ") && card.ends_with(".png")) << seen;
  // The script reads this right after the click without waiting, so the viewer has to become
  // visible within the click handler. The image and the prompt may arrive later and are waited
  // for.
  EXPECT_EQ(json::to_compact(*member(report, {"viewer"})), "true") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"image"})), "true") << seen;
  EXPECT_EQ(text_at(report, {"prompt"}), "a paper lantern over still water") << seen;
  // Label and title must name the same file: a title of x.png requires the label "Open x.png".
  EXPECT_EQ("Open " + text_at(report, {"title"}), card) << seen;
  // Tells where the prompt came from: matching text alone would not show that it was read out of
  // the image file.
  EXPECT_EQ(text_at(report, {"state"}), "Embedded") << seen;

  expect_drawn_then_close("archive");
}

// Queues a run of two images, files the older one from Review and waits until the engine has
// confirmed it (the page's own list of filed images is empty again), then pins the run.
constexpr std::string_view kBeforeRestartScript = R"js(
  const out = {};
  const toasts = [];
  new MutationObserver(() => toasts.push($("toast").textContent)).observe($("toast"), { childList: true, characterData: true, subtree: true });
  if (!(await promptWithPrivacyOff("a lighthouse that outlasts a restart"))) {
    out.reason = $("queueSubmitStatus").textContent;
    return JSON.stringify(out);
  }
  $("imagesPerModel").value = "2";
  $("imagesPerModel").dispatchEvent(new Event("input", { bubbles: true }));
  await until(() => !$("queueButton").disabled, 10000);
  $("queueButton").click();
  await until(() => $("runStatusTitle").textContent === "Complete" && $("runStatusDetail").textContent === "2 images saved", 180000);
  await until(() => $("reviewCount").textContent === "2 to Review", 30000);
  const cards = [...document.querySelectorAll("#reviewGrid .review-card")];
  out.kept = cards[0].dataset.name;
  out.filed = cards[cards.length - 1].dataset.name;
  [...cards[cards.length - 1].querySelectorAll("button")].find((control) => control.textContent === "File").click();
  out.filing = (await until(() => toasts.find((text) => text === "Filed in Archive"), 30000)) || toasts.join(" | ");
  out.localFiled = await until(() => localStorage.getItem("qor-filed-review-images") === "[]" && "[]", 30000);
  out.review = $("reviewCount").textContent;

  document.querySelector("[data-view='archive']").click();
  document.querySelector("[data-archive-mode='run']").click();
  await until(() => document.querySelector("#archiveGrid .pin-button"), 30000);
  document.querySelector("#archiveGrid .pin-button").click();
  out.pin = await until(() => { const pin = document.querySelector("#archiveGrid .pin-button"); return pin && pin.textContent === "★ Pinned" && pin.textContent; }, 30000);
  await sleep(500);
  return JSON.stringify(out);
)js";

// Reads Recent Work, By Run, Pinned and Review as the new start shows them.
constexpr std::string_view kAfterRestartScript = R"js(
  const out = {};
  await until(() => document.querySelector(".model-family"), 240000);
  document.querySelector("[data-view='archive']").click();
  document.querySelector("[data-archive-mode='all']").click();
  await until(() => document.querySelectorAll("#archiveGrid .image-card").length >= 2, 60000);
  out.recent = { summary: $("archiveSummary").textContent,
                 cards: [...document.querySelectorAll("#archiveGrid .card-media")].map((card) => card.getAttribute("aria-label")) };
  document.querySelector("[data-archive-mode='run']").click();
  await until(() => document.querySelector("#archiveGrid .run-card"), 30000);
  const runCards = () => [...document.querySelectorAll("#archiveGrid .run-card")].map((card) => ({
    title: card.querySelector(".card-title").textContent,
    caption: card.querySelector(".card-caption small").textContent,
    pin: card.querySelector(".pin-button").textContent }));
  out.byRun = runCards();
  document.querySelector("[data-archive-mode='pinned']").click();
  await until(() => document.querySelector("#archiveGrid .run-card"), 30000);
  out.pinned = runCards();
  document.querySelector("[data-view='create']").click();
  await until(() => document.querySelector("#reviewGrid .review-card"), 30000);
  out.review = { count: $("reviewCount").textContent,
                 names: [...document.querySelectorAll("#reviewGrid .review-card")].map((card) => card.dataset.name) };
  return JSON.stringify(out);
)js";

// The first session creates two images in one run, files one and pins the run. The second script
// queues nothing and only reads the views, so what it reports has to come from what the first
// session left behind. The checks on the first report are ASSERTs because a comparison after the
// restart is pointless if the filing or the pin never took effect.
TEST_F(QorvaneArchive, ARestartOnTheSameDataRootShowsTheSameRunsPinsAndFiling) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "archive-before", .page_script = kBeforeRestartScript}));
  const json::Value before = *page.json;
  // The script collects toasts through an observer from the start, since a later message can
  // replace this one before a poll sees it. If the expected text never came, the field holds all
  // collected toasts joined by " | ", which then appear in the failure.
  ASSERT_EQ(text_at(before, {"filing"}), "Filed in Archive") << page.text;
  // Waiting for the page's own list to empty matters for the restart: an entry still in local
  // storage could hide the image from Review even if the engine had not recorded the filing.
  ASSERT_EQ(text_at(before, {"localFiled"}), "[]") << page.text;
  ASSERT_EQ(text_at(before, {"review"}), "1 to Review") << page.text;
  ASSERT_EQ(text_at(before, {"pin"}), "★ Pinned") << page.text;
  // Names are taken from the Review cards, where the first is the newer image and the last the
  // older one. They are copied into strings because the second open fills page with a new report.
  const std::string kept = text_at(before, {"kept"});
  const std::string filed = text_at(before, {"filed"});
  // With a single card, first and last would be the same element and the order checks below would
  // prove nothing.
  ASSERT_NE(kept, filed);
  // The first studio is closed through its window before the second is opened on the same data
  // root.
  EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();

  ASSERT_NO_FATAL_FAILURE(open({.name = "archive-after", .page_script = kAfterRestartScript}));
  const json::Value& after = *page.json;
  const std::string seen = page.text;
  EXPECT_EQ(text_at(after, {"recent", "summary"}), "2 saved images, newest first.") << seen;
  // Card labels show only the file name, while the Review names may include folders. For "a/b.png"
  // the last slash is at 1, so the result starts at 2 and is "b.png". Without a slash, npos + 1
  // wraps to 0 and the whole name is kept.
  auto file_name = [](const std::string& name) { return name.substr(name.rfind('/') + 1); };
  // The newer image comes first. The filed one is still listed, since filing takes an image out of
  // Review but not out of Recent Work.
  EXPECT_EQ(json_at(after, {"recent", "cards"}),
            "[\"Open " + file_name(kept) + "\",\"Open " + file_name(filed) + "\"]") << seen;
  // The comparison is on JSON text, so the keys must stand in the order in which the script's
  // runCards writes them. One array element means that both images belong to a single run, and the
  // same text has to appear under By Run and under Pinned.
  const std::string run = R"([{"title":"a lighthouse that outlasts a restart","caption":"1 model · 2 creations","pin":"★ Pinned"}])";
  EXPECT_EQ(json_at(after, {"byRun"}), run) << seen;
  EXPECT_EQ(json_at(after, {"pinned"}), run) << seen;
  EXPECT_EQ(text_at(after, {"review", "count"}), "1 to Review") << seen;
  // Compared with the full name, not the shortened one, because the script reads it from the same
  // card attribute as before the restart.
  EXPECT_EQ(json_at(after, {"review", "names"}), "[\"" + kept + "\"]") << seen;

  expect_drawn_then_close("archive-after");
}

}  // namespace
}  // namespace qor::app::webview
