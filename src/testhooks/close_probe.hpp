#pragma once
// Test-only: when the environment names a file in QORVANE_TEST_CLOSE_PROBE, the first finished
// page load holds model maintenance (as a model install would), arms a page listener for
// "close-blocked" and writes what the hold answered to "<file>.armed". The first event the page
// hears is written to the file as JSON, after model maintenance has been released again, so the
// next close goes through. Without the variable nothing happens.
#include <webkit2/webkit2.h>

#include "app/shell/operation_coordinator.hpp"

namespace qor::testhooks {

// The hold is taken on coordinator, the program's.
void arm_close_probe(WebKitWebView* view, app::shell::OperationCoordinator& coordinator);

}  // namespace qor::testhooks
