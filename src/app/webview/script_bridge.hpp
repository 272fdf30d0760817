#pragma once
// The page's side channel to the native side: the injected bridge script, the "qor" script
// message channel with replies, and native events sent into the page.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/shell/responder.hpp"

namespace qor::app::webview {

// Receives every call a page of the app makes through the bridge (on the event-loop thread).
using CallSink = std::function<void(WebKitWebView* view, std::string command, std::string args_json,
                                    shell::Responder responder)>;

// Adds the bridge script (the front end's, from the application context; none when empty) and the
// message channel to a view's own content manager. Calls from a page outside the app's origin are
// refused without reaching the sink.
void install_bridge(WebKitWebView* view, WebKitUserContentManager* manager, const std::string& bridge_script,
                    CallSink sink);

// Hands one native event (payload as JSON text) to the page's listeners.
void send_event(WebKitWebView* view, std::string_view event, std::string_view payload_json);

}  // namespace qor::app::webview
