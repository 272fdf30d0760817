/*
 * Runs a chain of WebKit callbacks around one heap-allocated CloseProbe: arm_close_probe creates
 * it, on_listening takes the maintenance hold and starts the wait, and on_event_heard drops the
 * hold, publishes the event and deletes the probe.
 */
#include "testhooks/close_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/shell/operation_coordinator.hpp"
#include "testhooks/test_probe.hpp"

namespace qor::testhooks {
namespace {

constexpr const char* kCloseProbeVariable = "QORVANE_TEST_CLOSE_PROBE";

// The promise is stored on window because this script returns at once and a later one awaits it;
// an event that arrives in between is kept by the resolved promise.
constexpr const char* kListenScript = R"(
  window.__qorvaneCloseBlocked = new Promise((resolve) => {
    window.__QOR__.listen("close-blocked", (event) => resolve(event));
  });
  return "listening";
)";

constexpr const char* kAwaitScript = R"(return JSON.stringify(await window.__qorvaneCloseBlocked);)";

struct CloseProbe {
  std::filesystem::path file;
  app::shell::OperationCoordinator* coordinator;
  // Held from the page's first load until the close-blocked event was heard.
  std::optional<app::shell::ModelMaintenanceGrant> held{};
};

void on_event_heard(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<CloseProbe*>(data);
  std::string event = probe_script_result(WEBKIT_WEB_VIEW(source), result);
  probe->held.reset();
  publish_probe_file(probe->file, event + "\n");
  delete probe;
}

void on_listening(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<CloseProbe*>(data);
  auto* view = WEBKIT_WEB_VIEW(source);
  std::string listening = probe_script_result(view, result);
  // Acquired before the ".armed" file is published, so whoever sees that file finds the attempt
  // already made. A refusal leaves held empty, and its message goes into the file instead of
  // "held".
  auto held = probe->coordinator->acquire_model_maintenance();
  if (held) probe->held.emplace(std::move(held).value());
  std::filesystem::path armed = probe->file;
  armed += ".armed";
  publish_probe_file(armed, listening + " " + (held ? std::string("held") : held.error().message) + "\n");
  webkit_web_view_call_async_javascript_function(view, kAwaitScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_event_heard, probe);
}

}  // namespace

void arm_close_probe(WebKitWebView* view, app::shell::OperationCoordinator& coordinator) {
  const char* file = std::getenv(kCloseProbeVariable);
  // An empty value counts as unset.
  if (!file || !*file) return;
  run_after_first_load(view, kListenScript, on_listening, new CloseProbe{file, &coordinator});
}

}  // namespace qor::testhooks
