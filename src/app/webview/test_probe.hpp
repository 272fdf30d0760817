#pragma once
// Test-only: when the environment names a probe file in QORVANE_TEST_PROBE, the first finished
// page load runs a fixed check of the page bridge (calls through the real router and one native
// event) and writes what the page saw to that file as JSON. Without the variable nothing happens.
#include <webkit2/webkit2.h>

#include "app/shell/shell.hpp"

namespace qor::app::webview {

void arm_test_probe(WebKitWebView* view, shell::App& app);

}  // namespace qor::app::webview
