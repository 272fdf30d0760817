#include "app/webview/window_fit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::app::webview {
namespace {

std::string text(const WindowFit& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height) + " min " + std::to_string(f.min_width) + "x" +
         std::to_string(f.min_height);
}

TEST(WindowFit, TheWindowNeverOpensLargerThanTheWorkArea) {
  const shell::WindowRecord studio{.label = "main", .title = "AI Qor Studio", .width = 1440, .height = 900,
                                   .min_width = 900, .min_height = 640};
  struct Case {
    WorkArea area;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{1920, 1050}, "1440x900 min 900x640"},  // room to spare: the wished size
      {{1440, 900}, "1440x900 min 900x640"},   // exactly the wished size
      {{1280, 1024}, "1280x900 min 900x640"},  // Xvfb's default screen
      {{1366, 740}, "1366x740 min 900x640"},   // a laptop less its panel
      {{800, 600}, "800x600 min 800x600"},     // smaller than the minimum
      {{0, 0}, "1440x900 min 900x640"},        // no monitor known
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(fit_window(studio, c.area)), c.expected) << c.area.width << "x" << c.area.height;
  }
}

}  // namespace
}  // namespace qor::app::webview
