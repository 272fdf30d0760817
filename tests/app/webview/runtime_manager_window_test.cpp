// The Runtime Manager in the real window on a private Xvfb display: the engine chip is a button
// that opens the dialog, which reads the runtime inventory through the real get_runtimes as one
// runtime operation and draws what it answers, the inventory or the reason there is none.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneRuntimeManager = StudioWindowTest;

// Once the start-up has settled (the engine's models are in), opens the dialog from the chip,
// waits for the inventory refresh to end, and asks the native side the same question directly.
constexpr std::string_view kOpenScript = R"js(
  const out = {};
  await until(() => document.querySelector("#modelList .model-family"), 240000);
  const chip = $("serviceStatus");
  out.chip = { tag: chip.tagName, tabIndex: chip.tabIndex, popup: chip.getAttribute("aria-haspopup") };
  chip.focus();
  chip.click();
  out.open = !$("runtimeManager").hidden;
  const message = () => document.querySelector("#runtimeInventory > .manager-message")?.textContent;
  out.drawn = await until(() => $("runtimeInventorySummary").textContent || message(), 120000);
  out.progressHidden = await until(() => $("runtimeOperationProgress").hidden, 10000);
  out.focusInside = $("runtimeManager").contains(document.activeElement);
  out.systemRows = [...document.querySelectorAll("#runtimeInventory details .runtime-row")].map((row) => row.dataset.runtime);
  out.direct = await callCommand("get_runtimes", { operationId: "window-check-1" });
  return JSON.stringify(out);
)js";

TEST_F(QorvaneRuntimeManager, TheEngineChipOpensTheDialogWhichDrawsTheRealInventoryAnswer) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "runtime-manager", .page_script = kOpenScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  ASSERT_TRUE(member(report, {"chip"})) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"chip"})), R"({"tag":"BUTTON","tabIndex":0,"popup":"dialog"})") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"open"})), "true") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"focusInside"})), "true") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"progressHidden"})), "true") << seen;

  // The dialog shows what the native command answers: the inventory's summary, or the reason.
  const json::Value* ok = member(report, {"direct", "ok"});
  ASSERT_TRUE(ok) << seen;
  if (json::to_compact(*ok) == "true") {
    const std::string drawn = text_at(report, {"drawn"});
    EXPECT_TRUE(drawn.starts_with("System Runtimes Healthy · ") || drawn.starts_with("Runtime Repair Required · ")) << seen;
  } else {
    EXPECT_EQ(text_at(report, {"drawn"}), "Runtime inventory unavailable: " + text_at(report, {"direct", "error"})) << seen;
  }

  expect_drawn_then_close("runtime-manager");
}

}  // namespace
}  // namespace qor::app::webview
