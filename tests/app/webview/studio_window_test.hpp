#pragma once
// The frame of a test that drives the studio's real window: a temporary folder and a private Xvfb
// display made before each test, the studio started there with a page script and its report
// read back, and at the end a screenshot that must show a drawn page and a close as a user
// makes it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/webview/studio_process.hpp"
#include "app/webview/x11_close.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview::studio_test {

class StudioWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As root the engine's port 7866 is then this test's alone, whatever other studios run on
    // the machine; otherwise the tests share it (and take turns within a build).
    (void)test::enter_private_loopback();
    xvfb_.emplace(tmp, screen);
    ASSERT_TRUE(xvfb_->display()) << "Xvfb did not start: " << test::read_file(tmp / "xvfb.err");
    display = *xvfb_->display();
  }

  // Starts the studio and waits for its page's report, failing fatally when either does not come:
  // call it under ASSERT_NO_FATAL_FAILURE.
  void open(const StudioOptions& options) {
    studio.emplace(tmp, display, options);
    ASSERT_TRUE(studio->started()) << studio->spawn_error();
    page = studio->report();
    ASSERT_TRUE(page.json) << page.problem;
  }

  // The window shows a drawn page (the screenshot `name`.png has colours), then it closes as a
  // user closes it and the studio ends.
  void expect_drawn_then_close(const std::string& name) {
    Screenshot shot = screenshot(tmp, display, name);
    EXPECT_TRUE(shot.problem.empty()) << shot.problem;
    if (shot.problem.empty()) {
      EXPECT_FALSE(shot.blank()) << shot.file << " has " << shot.colours << " colours";
    }
    EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();
  }

  // Declared in the order they must end in reverse: the studio before its display, the display
  // before the folder that holds its log.
  test::TempDir tmp;
  // The Xvfb screen (width x height x depth); a test may set another before SetUp.
  std::string screen = "1600x1000x24";
  std::optional<Xvfb> xvfb_;
  std::string display;
  std::optional<StudioWindow> studio;
  PageReport page;
};

}  // namespace qor::app::webview::studio_test
