#pragma once
// The size the window opens at on the monitor it opens on: the wished size, but never larger
// than the monitor's work area (the screen less panels and docks), so that no part of the page
// starts outside the screen.
#include "app/shell/app_context.hpp"

namespace qor::app::webview {

struct WorkArea {
  int width = 0;
  int height = 0;
};

struct WindowFit {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// An empty work area (no monitor known) leaves the record as it is.
WindowFit fit_window(const shell::WindowRecord& record, WorkArea area);

}  // namespace qor::app::webview
