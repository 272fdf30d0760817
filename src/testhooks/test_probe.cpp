/*
 * Runs scripts in a web view after its first finished load and publishes what they return. The
 * bridge check takes two scripts: the first makes the calls and leaves a promise for a native
 * event on window; on_calls_done then emits that event and starts the second script, which awaits
 * the promise. One CallsProbe passes from callback to callback and is freed by on_event_seen, the
 * last of them.
 */
#include "testhooks/test_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace qor::testhooks {
namespace {

constexpr const char* kCallsProbeVariable = "QORVANE_TEST_PROBE";
// Has to match the name the script gives to bridge.listen; if they differ, the promise ends as
// null after its 60 seconds.
constexpr const char* kProbeEvent = "qorvane-test-probe";

// Calls through the bridge: an asynchronous command refused by argument extraction, a
// synchronous one, an unknown name (one in ASCII, one not) and an installed body that asks the engine; loads a
// video from the private media scheme; then arms a listener for the native event.
constexpr const char* kCallsScript = R"(
  const bridge = window.__QOR__;
  const out = { title: document.title, href: location.href,
                bridge: typeof (bridge && bridge.invoke) + "/" + typeof (bridge && bridge.listen) };
  const call = async (name, args) => {
    try { return { ok: true, value: await bridge.invoke(name, args) }; }
    catch (e) { return { ok: false, error: e }; }
  };
  out.missingKey = await call("queue_run_next", { index: 0 });
  out.wrongType = await call("set_visual_privacy", { enabled: "true" });
  out.unknown = await call("Get_Models", {});
  out.unknownText = await call("Get_Mod\u00e8ls_\ud83c\udfa8", {});
  out.body = await call("get_models");
  out.media = await new Promise((resolve) => {
    const video = document.createElement("video");
    let blocked = false;
    document.addEventListener("securitypolicyviolation", () => { blocked = true; });
    video.addEventListener("error", () => resolve(blocked ? "blocked" : "error " + (video.error && video.error.code)));
    video.addEventListener("loadedmetadata", () => resolve("loaded"));
    setTimeout(() => resolve("no answer"), 60000);
    video.src = "qor-media://localhost/" + "0".repeat(64);
  });
  window.__qorvaneProbeEvent = new Promise((resolve) => {
    bridge.listen("qorvane-test-probe", (event) => resolve(event));
    setTimeout(() => resolve(null), 60000);
  });
  return JSON.stringify(out);
)";

// The promise lives on window, so this script gets the event even if it arrived before the script
// began.
constexpr const char* kEventScript = R"(return JSON.stringify(await window.__qorvaneProbeEvent);)";

// Borrows app, which must outlive both scripts; calls keeps the first script's JSON text until the
// event is known.
struct CallsProbe {
  std::filesystem::path file;
  app::shell::App* app;
  std::string calls;
};

// A script waiting for the first finished page load.
struct FirstLoad {
  std::string script;
  GAsyncReadyCallback done;
  gpointer data;
  gulong handler = 0;
};

// Both parts are JSON text already and are joined unquoted: calls {} and event null give
// {"calls":{},"event":null}.
void write_result(const CallsProbe& probe, const std::string& event) {
  publish_probe_file(probe.file, "{\"calls\":" + probe.calls + ",\"event\":" + event + "}\n");
}

void on_event_seen(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<CallsProbe*>(data);
  write_result(*probe, probe_script_result(WEBKIT_WEB_VIEW(source), result));
  delete probe;
}

void on_calls_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<CallsProbe*>(data);
  auto* view = WEBKIT_WEB_VIEW(source);
  // The first script has finished here, so bridge.listen has been called before the event is
  // emitted.
  probe->calls = probe_script_result(view, result);
  (void)probe->app->emit(kProbeEvent, R"({"probe":true,"n":1})");
  webkit_web_view_call_async_javascript_function(view, kEventScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_event_seen, probe);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* load = static_cast<FirstLoad*>(data);
  // The signal also fires for later page loads. Disconnecting keeps the script to one run and
  // keeps the handler from using load after it is freed.
  g_signal_handler_disconnect(view, load->handler);
  webkit_web_view_call_async_javascript_function(view, load->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 load->done, load->data);
  delete load;
}

}  // namespace

void run_after_first_load(WebKitWebView* view, std::string script, GAsyncReadyCallback done, gpointer data) {
  auto* load = new FirstLoad{std::move(script), done, data};
  // The handler's id is kept in load because on_load_changed needs it to disconnect itself; load
  // is freed there.
  load->handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), load);
}

std::string probe_script_result(WebKitWebView* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  std::string text;
  // A result that is not a string counts as a failure: with no error set, its text says "no
  // result".
  if (value && jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  } else {
    text = "\"probe failed: " + std::string(error ? error->message : "no result") + "\"";
  }
  if (error) g_error_free(error);
  if (value) g_object_unref(value);
  return text;
}

void publish_probe_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    // The block closes and flushes the stream before the rename; otherwise the final name could
    // appear while text is still buffered.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
}

void arm_test_probe(WebKitWebView* view, app::shell::App& app) {
  const char* file = std::getenv(kCallsProbeVariable);
  if (!file || !*file) return;
  run_after_first_load(view, kCallsScript, on_calls_done, new CallsProbe{file, &app, {}});
}

}  // namespace qor::testhooks
