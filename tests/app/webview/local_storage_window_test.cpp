// The real window keeps the page's local storage across a restart: its origin is the app's own
// secure scheme and its website data lives under the local app-data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/webview/studio_window_test.hpp"
#include "core/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneLocalStorage = StudioWindowTest;

constexpr std::string_view kLocalStoragePageScript = R"(
  const out = { title: document.title, before: localStorage.getItem("qorvane-restart-check") };
  localStorage.setItem("qorvane-restart-check", "kept");
  return JSON.stringify(out);
)";

// One run of the studio on the same root: what the page saw, then a close as a user would.
std::string run_once(const test::TempDir& tmp, const std::string& display, const std::string& name) {
  StudioWindow studio(tmp, display, {.name = name, .page_script = kLocalStoragePageScript});
  if (!studio.started()) return "spawn failed: " + studio.spawn_error();
  PageReport page = studio.report(240s);
  if (!page.problem.empty() && page.text.empty()) return "no report: " + page.problem;
  // A graceful close lets the web process write its storage to disk; the next run starts once
  // every process of this one has ended, the one that writes the storage included.
  close_like_a_user(studio.process(), display);
  if (!studio.process().all_ended_within(60s)) return "still running:\n" + studio.process().processes();
  return page.text;
}

TEST_F(QorvaneLocalStorage, SurvivesARestart) {
  auto first = json::parse(run_once(tmp, display, "first"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(text_at(*first, {"title"}), "AI Qor Studio");
  const json::Value* before = member(*first, {"before"});
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->is_null());

  auto second = json::parse(run_once(tmp, display, "second"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(text_at(*second, {"before"}), "kept");
}

}  // namespace
}  // namespace qor::app::webview
