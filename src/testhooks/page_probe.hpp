#pragma once
// Test-only: when QORVANE_TEST_PAGE_SCRIPT names a script file and QORVANE_TEST_PAGE_PROBE a
// result file, the first finished page load runs the script in the page (the body of an async
// function that returns a string, usually JSON text) and publishes what it returned to the result
// file. Lets a test drive the real front end in the real window. Without both variables nothing
// happens.
#include <webkit2/webkit2.h>

namespace qor::testhooks {

void arm_page_probe(WebKitWebView* view);

}  // namespace qor::testhooks
