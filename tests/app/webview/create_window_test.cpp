// The Create composer in the real window on a private Xvfb display, against the stand-in engine
// the studio starts itself: the page brings the engine up, lists its ready image models with
// "<n> Ready" and the default selection, and the window shows it (the screenshot is not blank).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneCreate = StudioWindowTest;

// Waits for the model list, opens every family, reads what the list shows, then opens and
// closes the LoRA chooser of the model that takes a LoRA.
constexpr std::string_view kCreatePageScript = R"js(
  const listed = await until(() => document.querySelector(".model-family"), 240000);
  const out = { ready: $("modelReadyCount").textContent, chip: $("serviceStatusText").textContent };
  if (!listed) {
    out.list = $("modelList").textContent;
    return JSON.stringify(out);
  }
  const toggle = $("modelFamilyToggle");
  if (toggle.textContent.startsWith("Expand")) toggle.click();
  out.families = [...document.querySelectorAll(".family-text strong")].map((label) => label.textContent);
  out.models = [...document.querySelectorAll(".model-card")].map((card) =>
    card.querySelector(".model-text strong").textContent + (card.querySelector("input.model-check").checked ? " (selected)" : ""));
  const summary = document.querySelector(".lora-summary");
  if (summary) {
    summary.click();
    await until(() => !document.querySelector(".lora-options").textContent.startsWith("Loading"), 60000);
    out.lora = document.querySelector(".lora-options").textContent;
    document.querySelector(".lora-dialog .primary-button").click();
  }
  await sleep(500);
  return JSON.stringify(out);
)js";

TEST_F(QorvaneCreate, ListsTheEnginesReadyModelsWithTheDefaultSelection) {
  ASSERT_NO_FATAL_FAILURE(open({.page_script = kCreatePageScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  // The stand-in engine offers two image models on one runtime family, a Z-Image model on its own
  // family (listed first, in the built-in family order) and a video model, which Create never
  // lists; neither default model is there, so the first ready one by id is selected.
  EXPECT_EQ(text_at(report, {"ready"}), "3 Ready") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"families"})), R"x(["Z-Image","Torch Media"])x") << seen;
  ASSERT_TRUE(member(report, {"models"})) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"models"})),
            R"x(["Stand-in Z-Image Turbo 512","Stand-in Gradient (selected)","Stand-in Sketch"])x")
      << seen;
  // The LoRA chooser settles: a list, or the native refusal shown as its load error.
  const std::string lora = text_at(report, {"lora"});
  EXPECT_TRUE(lora.starts_with("LoRAs unavailable: ") || lora.starts_with("No LoRA") ||
              lora.starts_with("No compatible LoRAs installed."))
      << seen;

  // A close as a user would: the studio ends and stops its engine.
  expect_drawn_then_close("create");
}

}  // namespace
}  // namespace qor::app::webview
