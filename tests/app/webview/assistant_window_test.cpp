// The Prompt Assistant in the real window on a private Xvfb display, against the stand-in engine
// the studio starts itself: the drawer finds the stand-in assistant ready, Improve brings back a
// proposal that fits the selected model, and applying it writes the Create prompt, says "Model
// prompts applied" and closes the drawer (the screenshot is not blank).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneAssistant = StudioWindowTest;

constexpr std::string_view kAssistantPageScript = R"js(
  const out = {};
  await until(() => document.querySelector(".model-family"), 240000);
  const prompt = $("promptInput");
  prompt.value = "a paper lantern over still water";
  prompt.dispatchEvent(new Event("input", { bubbles: true }));
  $("openAssistant").click();
  out.opened = $("assistantDrawer").getAttribute("aria-hidden");
  await until(() => $("assistantStatus").textContent.endsWith(" is ready"), 60000);
  out.status = $("assistantStatus").textContent;
  out.summary = $("assistantModelSummary").textContent;
  document.querySelector("#assistantDrawer [data-action='improve']").click();
  if (!(await until(() => !$("assistantApply").disabled, 60000))) {
    out.notes = $("assistantNotes").textContent;
    return JSON.stringify(out);
  }
  out.proposal = $("assistantProposal").value;
  out.fit = $("assistantProposalTokens").textContent;
  out.apply = $("assistantApply").textContent;
  $("assistantApply").click();
  out.toast = $("toast").textContent;
  out.closed = $("assistantDrawer").getAttribute("aria-hidden");
  out.prompt = $("promptInput").value;
  await sleep(500);
  return JSON.stringify(out);
)js";

TEST_F(QorvaneAssistant, ImproveThenApplyWritesTheCreatePromptAndClosesTheDrawer) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "assistant", .page_script = kAssistantPageScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  EXPECT_EQ(text_at(report, {"opened"}), "false") << seen;
  EXPECT_EQ(text_at(report, {"status"}), "Stand-in Caption is ready") << seen;
  EXPECT_TRUE(text_at(report, {"summary"}).starts_with("1 model: ")) << seen;
  ASSERT_EQ(text_at(report, {"proposal"}), "a paper lantern over still water, finely detailed") << seen;
  EXPECT_EQ(text_at(report, {"fit"}), "Fits selected model") << seen;
  EXPECT_EQ(text_at(report, {"apply"}), "Apply Prompt") << seen;
  EXPECT_EQ(text_at(report, {"toast"}), "Model prompts applied") << seen;
  EXPECT_EQ(text_at(report, {"closed"}), "true") << seen;
  EXPECT_EQ(text_at(report, {"prompt"}), "a paper lantern over still water") << seen;

  expect_drawn_then_close("assistant");
}

}  // namespace
}  // namespace qor::app::webview
