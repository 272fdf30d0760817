/*
 * Reads a script file named by the environment and runs it in the page through the shared
 * first-load helper. The heap-allocated probe travels as callback data from arm_page_probe to
 * on_script_done, which publishes the result and frees it.
 */
#include "testhooks/page_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testhooks/test_probe.hpp"

namespace qor::testhooks {
namespace {

constexpr const char* kScriptVariable = "QORVANE_TEST_PAGE_SCRIPT";
constexpr const char* kResultVariable = "QORVANE_TEST_PAGE_PROBE";

struct PageProbe {
  std::filesystem::path result;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<PageProbe*>(data);
  publish_probe_file(probe->result, probe_script_result(WEBKIT_WEB_VIEW(source), result) + "\n");
  delete probe;
}

}  // namespace

void arm_page_probe(WebKitWebView* view) {
  const char* script_file = std::getenv(kScriptVariable);
  const char* result_file = std::getenv(kResultVariable);
  if (!script_file || !*script_file || !result_file || !*result_file) return;
  std::ifstream in(script_file, std::ios::binary);
  std::ostringstream script;
  // A script file that cannot be opened is replaced by a script returning the failure text, so the
  // result file can still say why.
  if (in.is_open()) script << in.rdbuf();
  else script << "return JSON.stringify(\"probe failed: the page script could not be read\");";
  run_after_first_load(view, script.str(), on_script_done, new PageProbe{result_file});
}

}  // namespace qor::testhooks
