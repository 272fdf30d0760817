// The studio's own dialogs and clipboard in the real window on a private Xvfb display with no
// window manager: the page's confirmations come up as the studio's dialog (its title and icon,
// owned by the main window) and hand OK and Cancel back to the page, and Copy Diagnostics, by key
// and by click, leaves the diagnostics on the clipboard where another program pastes them from.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/webview/studio_window_test.hpp"
#include "app/webview/x11_dialogs.hpp"
#include "core/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneOwnDialogs = StudioWindowTest;

// Clear Reviewed asks first (answered OK by the test), then a plain confirmation (answered
// Cancel); then Copy Diagnostics is focused and in view, and its place is reported.
constexpr std::string_view kDialogsPageScript = R"js(
  const out = {};
  const toasts = [];
  new MutationObserver(() => toasts.push($("toast").textContent)).observe($("toast"), { childList: true, characterData: true, subtree: true });
  out.engine = (await waitForEngine()).ok;
  document.querySelector("[data-view='archive']").click();
  document.querySelector("[data-archive-mode='run']").click();
  await until(() => !$("clearReviewedRuns").hidden, 10000);
  $("clearReviewedRuns").click();
  out.cleared = (await until(() => toasts.find((text) => text === "Unpinned reviewed runs cleared from the view"), 30000)) || toasts.join(" | ");
  out.declined = window.confirm("Leave this question unanswered?");

  document.querySelector("[data-view='create']").click();
  const copy = document.querySelector("[data-support-action='copy']");
  copy.scrollIntoView({ block: "center", behavior: "instant" });
  await sleep(300);
  copy.focus();
  out.focused = document.activeElement === copy;
  const box = copy.getBoundingClientRect();
  out.x = Math.round(box.left + box.width / 2);
  out.y = Math.round(box.top + box.height / 2);
  return JSON.stringify(out);
)js";

TEST_F(QorvaneOwnDialogs, ConfirmationsComeUpInTheStudiosDialogAndCopyDiagnosticsFillsTheClipboard) {
  studio.emplace(tmp, display, StudioOptions{.name = "own-dialogs", .page_script = kDialogsPageScript});
  ASSERT_TRUE(studio->started()) << studio->spawn_error();

  // Waits for the one dialog on the display other than `after`, and answers it with key.
  auto answer_next_dialog = [&](unsigned long after, const std::string& key) -> std::optional<DialogWindow> {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline && studio->process().running()) {
      auto dialogs = dialog_windows(display);
      if (dialogs.size() == 1 && dialogs[0].id != after) {
        EXPECT_TRUE(press_key(display, dialogs[0].id, key));
        return dialogs[0];
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  };
  const auto first = answer_next_dialog(0, "Return");
  ASSERT_TRUE(first) << "no dialog came up; studio stderr:\n" << studio->err();
  const auto second = answer_next_dialog(first->id, "Escape");
  ASSERT_TRUE(second) << "no second dialog came up; studio stderr:\n" << studio->err();
  page = studio->report();
  ASSERT_TRUE(page.json) << page.problem;
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  // Each question was the studio's dialog, titled and marked as the studio, owned by its window.
  auto mains = studio_window_ids(tmp, display);
  ASSERT_TRUE(mains && mains->size() == 1) << "expected one studio window";
  const unsigned long main_window = std::stoul(mains->front(), nullptr, 16);
  for (const DialogWindow& dialog : {*first, *second}) {
    EXPECT_EQ(dialog.title, "AI Qor Studio");
    EXPECT_TRUE(dialog.has_icon);
    EXPECT_EQ(dialog.owner, main_window);
  }
  // OK went on to clear the reviewed runs; Cancel reached the page as false.
  EXPECT_EQ(json::to_compact(*member(report, {"engine"})), "true") << seen;
  EXPECT_EQ(text_at(report, {"cleared"}), "Unpinned reviewed runs cleared from the view") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"declined"})), "false") << seen;
  EXPECT_TRUE(dialog_windows(display).empty());

  // Copy Diagnostics by key, then by click: each time another program pastes the diagnostics.
  ASSERT_EQ(json::to_compact(*member(report, {"focused"})), "true") << seen;
  auto pasted_diagnostics = [&]() -> std::optional<json::Value> {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = clipboard_text(display, 2s)) {
        auto parsed = json::parse(*text);
        // Indented by two, keys in byte order, as the bundle's diagnostics.json.
        EXPECT_TRUE(text->starts_with("{\n  \"application\": {\n    \"architecture\": ")) << *text;
        if (parsed && text_at(*parsed, {"format"}) == "qor-support-diagnostics") return std::move(parsed).value();
      }
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(empty_clipboard(display));
  ASSERT_TRUE(press_key(display, main_window, "Return"));
  auto by_key = pasted_diagnostics();
  ASSERT_TRUE(by_key) << "nothing was pasted after the key; studio stderr:\n" << studio->err();
  EXPECT_EQ(text_at(*by_key, {"engine", "connection"}), "ready");
  EXPECT_EQ(text_at(*by_key, {"application", "product"}), "AI Qor Studio");

  ASSERT_TRUE(empty_clipboard(display));
  ASSERT_EQ(click_window_at(display, "AI Qor Studio", 900, 640, number_at(report, "x"), number_at(report, "y")), 1);
  auto by_click = pasted_diagnostics();
  ASSERT_TRUE(by_click) << "nothing was pasted after the click; studio stderr:\n" << studio->err();
  EXPECT_EQ(text_at(*by_click, {"format"}), "qor-support-diagnostics");

  expect_drawn_then_close("own-dialogs");
}

}  // namespace
}  // namespace qor::app::webview
