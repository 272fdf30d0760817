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

struct Probe {
  std::filesystem::path result;
  std::string script;
  gulong handler = 0;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  publish_probe_file(probe->result, probe_script_result(WEBKIT_WEB_VIEW(source), result) + "\n");
  delete probe;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* probe = static_cast<Probe*>(data);
  g_signal_handler_disconnect(view, probe->handler);
  webkit_web_view_call_async_javascript_function(view, probe->script.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_script_done, probe);
}

}  // namespace

void arm_page_probe(WebKitWebView* view) {
  const char* script_file = std::getenv(kScriptVariable);
  const char* result_file = std::getenv(kResultVariable);
  if (!script_file || !*script_file || !result_file || !*result_file) return;
  std::ifstream in(script_file, std::ios::binary);
  std::ostringstream script;
  if (in.is_open()) script << in.rdbuf();
  else script << "return JSON.stringify(\"probe failed: the page script could not be read\");";
  auto* probe = new Probe{result_file, script.str(), 0};
  probe->handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), probe);
}

}  // namespace qor::testhooks
