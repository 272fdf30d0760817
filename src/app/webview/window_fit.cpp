#include "app/webview/window_fit.hpp"

#include <algorithm>

namespace qor::app::webview {

WindowFit fit_window(const shell::WindowRecord& record, WorkArea area) {
  WindowFit fit{record.width, record.height, record.min_width, record.min_height};
  if (area.width <= 0 || area.height <= 0) return fit;
  fit.width = std::min(record.width, area.width);
  fit.height = std::min(record.height, area.height);
  // A minimum above the work area would push the window past it again.
  fit.min_width = std::min(record.min_width, area.width);
  fit.min_height = std::min(record.min_height, area.height);
  return fit;
}

}  // namespace qor::app::webview
