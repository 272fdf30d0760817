#pragma once
// Test-only: when the environment names a probe file in QORVANE_TEST_PROBE, the first finished
// page load runs a fixed check of the page bridge (calls through the real router and one native
// event) and writes what the page saw to that file as JSON. Without the variable nothing happens.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "app/shell/shell.hpp"

namespace qor::testhooks {

void arm_test_probe(WebKitWebView* view, app::shell::App& app);

// Shared by the test-only probes: a page script run once the view's first page load has finished
// (done receives its result with data), the string a page script returned (or a JSON string
// saying why there is none), and a file written beside and renamed so a test never reads half of
// it.
void run_after_first_load(WebKitWebView* view, std::string script, GAsyncReadyCallback done, gpointer data);
std::string probe_script_result(WebKitWebView* view, GAsyncResult* result);
void publish_probe_file(const std::filesystem::path& file, const std::string& text);

}  // namespace qor::testhooks
