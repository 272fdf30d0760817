#include "app/webview/script_bridge.hpp"

#include <jsc/jsc.h>

#include <utility>

#include "app/shell/bridge_script.hpp"
#include "app/shell/router.hpp"
#include "app/webview/main_loop.hpp"
#include "app/webview/schemes.hpp"
#include "core/json_writer.hpp"

namespace qor::app::webview {
namespace {

struct Channel {
  WebKitWebView* view;
  CallSink sink;
};

// The string at index i of a script array, or nullopt.
std::optional<std::string> string_at(JSCValue* array, guint i) {
  JSCValue* item = jsc_value_object_get_property_at_index(array, i);
  std::optional<std::string> out;
  if (item && jsc_value_is_string(item)) {
    char* text = jsc_value_to_string(item);
    out = text ? text : "";
    g_free(text);
  }
  if (item) g_object_unref(item);
  return out;
}

// The answer goes as the JSON text of [true, result] or [false, message], one string that the
// page's bridge parses: no script value tree is built here and copied between the processes,
// and the result keeps the member order it was written in. The text is made ASCII only: a single
// non-ASCII character would turn the whole answer into a two-byte string, twice the bytes to
// convert and copy, and the status poll's answer past the size that the web process's messages
// carry inline.
void deliver(WebKitScriptMessageReply* reply, JSCContext* script, const shell::Reply& answer) {
  std::string text = answer.ok ? "[true," : "[false,";
  if (answer.ok) {
    text += answer.payload;
  } else {
    json::append_quoted(text, answer.payload);
  }
  text += "]";
  text = json::ascii_only(std::move(text));
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(script, bytes);
  g_bytes_unref(bytes);
  if (value) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, "The command's answer could not be delivered.");
  }
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  JSCContext* script = jsc_value_get_context(message);
  webkit_script_message_reply_ref(reply);
  g_object_ref(script);
  shell::Responder responder([reply, script](shell::Reply answer) {
    post_to_main([reply, script, answer = std::move(answer)] {
      deliver(reply, script, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(script);
    });
  });

  const char* uri = webkit_web_view_get_uri(channel->view);
  if (!uri || !std::string_view(uri).starts_with(kAppOriginPrefix)) {
    responder.reject(std::string(shell::kForeignWindow));
    return TRUE;
  }
  std::optional<std::string> command, args;
  if (jsc_value_is_array(message)) {
    command = string_at(message, 0);
    args = string_at(message, 1);
  }
  if (!command || !args) {
    responder.reject("The command call is malformed.");
    return TRUE;
  }
  channel->sink(channel->view, std::move(*command), std::move(*args), std::move(responder));
  return TRUE;
}

void drop_channel(gpointer data, GClosure*) { delete static_cast<Channel*>(data); }

}  // namespace

void install_bridge(WebKitWebView* view, WebKitUserContentManager* manager, const std::string& bridge_script,
                    CallSink sink) {
  if (!bridge_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  std::string signal = "script-message-with-reply-received::" + std::string(shell::kBridgeChannel);
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_call), new Channel{view, std::move(sink)},
                        drop_channel, GConnectFlags(0));
  std::string channel(shell::kBridgeChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel.c_str(), nullptr);
}

void send_event(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  std::string script = shell::event_dispatch_script(event, payload_json);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace qor::app::webview
