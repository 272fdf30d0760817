/*
 * Builds the three hooks that each arm one probe on a view. The close hook keeps a reference to
 * coordinator, which must therefore outlive the returned hooks; the other two capture nothing.
 */
#include "testhooks/window_probes.hpp"

#include "testhooks/close_probe.hpp"
#include "testhooks/page_probe.hpp"
#include "testhooks/test_probe.hpp"

namespace qor::testhooks {

std::vector<app::webview::ViewHook> window_probes(app::shell::OperationCoordinator& coordinator) {
  return {
      [](WebKitWebView* view, app::shell::App& app) { arm_test_probe(view, app); },
      [&coordinator](WebKitWebView* view, app::shell::App&) { arm_close_probe(view, coordinator); },
      [](WebKitWebView* view, app::shell::App&) { arm_page_probe(view); },
  };
}

}  // namespace qor::testhooks
