// The front end in the real window "main" on a private Xvfb display: the page's Visual Privacy
// switch calls the real set_visual_privacy through the bridge and raises its toast, and the
// native "visual-privacy-changed" event arrives in the page and moves its state on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneFrontEnd = StudioWindowTest;

// Runs in the page once it has loaded. The page's own handler is what must move the body class
// in the second step: the call there bypasses the page's switch, so only the event can.
constexpr std::string_view kFrontEndPageScript = R"(
  const bridge = window.__QOR__;
  const toast = () => {
    const element = $("toast");
    if (!element.classList.contains("show")) return null;
    return (element.classList.contains("error") ? "error: " : "") + element.textContent;
  };
  const isErrorToast = () => (toast() || "").startsWith("error: ");
  const heard = [];
  await bridge.listen("visual-privacy-changed", (event) => heard.push(event.payload));
  const out = { start: document.body.className };

  // The start-up call has settled once the page has stopped changing; give it a moment.
  await sleep(500);
  $("privacyButton").click();
  out.toastAtClick = toast();
  // The start-up call's own event may still be on its way: wait for the one this click caused.
  const turnedOff = () => heard.find((payload) => payload && payload.enabled === false);
  await until(() => turnedOff() || isErrorToast(), 30000);
  out.toggleHeard = turnedOff() || null;
  out.afterToggle = { body: document.body.className, toast: toast(),
                      pressed: $("privacyButton").getAttribute("aria-pressed") };
  if (!out.toggleHeard) return JSON.stringify(out);

  try {
    out.direct = { ok: true, value: await bridge.invoke("set_visual_privacy", { enabled: true }) };
  } catch (error) {
    out.direct = { ok: false, error: String(error) };
  }
  await until(() => document.body.classList.contains("privacy-mode"), 30000);
  out.afterEvent = { body: document.body.className, toast: toast(),
                     pressed: $("privacyButton").getAttribute("aria-pressed"),
                     stored: localStorage.getItem("qor-visual-privacy") };
  return JSON.stringify(out);
)";

TEST_F(QorvaneFrontEnd, VisualPrivacyGoesThroughTheRealBridgeAndComesBackAsAnEvent) {
  ASSERT_NO_FATAL_FAILURE(open({.page_script = kFrontEndPageScript}));
  const json::Value* report = &*page.json;
  const std::string seen = json::to_compact(*report);

  // A fresh profile stores no choice: the page starts with media hidden.
  EXPECT_EQ(text_at(*report, {"start"}), "privacy-mode") << seen;
  // Switching media visible announces itself at once, while the call is on its way.
  EXPECT_EQ(text_at(*report, {"toastAtClick"}), "Media is visible again") << seen;

  const json::Value* heard = member(*report, {"toggleHeard"});
  ASSERT_TRUE(heard) << seen;
  // Every command has its native body (the program checks at start): the switch is always heard.
  ASSERT_FALSE(heard->is_null()) << seen;

  EXPECT_EQ(json_at(*heard, {"schemaVersion"}), "1") << seen;
  EXPECT_EQ(text_at(*report, {"afterToggle", "body"}), "") << seen;
  EXPECT_EQ(text_at(*report, {"afterToggle", "pressed"}), "false") << seen;
  EXPECT_FALSE(text_at(*report, {"afterToggle", "toast"}).starts_with("error: ")) << seen;

  // A change made on the native side reaches the page through the event alone, quietly.
  EXPECT_EQ(json_at(*report, {"direct", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(*report, {"direct", "value", "enabled"}), "true") << seen;
  EXPECT_EQ(json_at(*report, {"direct", "value", "schemaVersion"}), "1") << seen;
  EXPECT_EQ(text_at(*report, {"afterEvent", "body"}), "privacy-mode") << seen;
  EXPECT_EQ(text_at(*report, {"afterEvent", "pressed"}), "true") << seen;
  EXPECT_EQ(text_at(*report, {"afterEvent", "stored"}), "true") << seen;
  EXPECT_NE(text_at(*report, {"afterEvent", "toast"}), "All media previews and thumbnails are hidden") << seen;
}

}  // namespace
}  // namespace qor::app::webview
