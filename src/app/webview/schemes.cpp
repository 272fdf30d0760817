/*
 * Serves the web view's private URI schemes and keeps a label on each view. serve_app_asset looks
 * up an embedded asset and replies at once, while serve_async hands the request to the scheme's
 * handler with a responder that replies on the event-loop thread. Both send their responses
 * through finish. WebKit is given bare pointers into the SchemeHandlers, so its async_schemes must
 * not be resized or moved after register_schemes.
 */
#include "app/webview/schemes.hpp"

#include <libsoup/soup.h>

#include <algorithm>

#include "app/webview/main_loop.hpp"

namespace qor::app::webview {
namespace {

constexpr const char* kLabelKey = "qor-window-label";

// A header line must stay one line: names and values with control characters are dropped.
bool safe_header_text(std::string_view text) {
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there, count as below
  // 0x20, and get the whole header dropped.
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

void finish(WebKitURISchemeRequest* request, int status, const shell::Headers& headers, const std::string& body) {
  // Copies the body, since WebKit may still be reading the stream after the caller's string is
  // gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // An unfit header is skipped alone; the rest of the response still goes out.
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value)) continue;
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  // Takes ownership of soup_headers, which is why it is not released below with the other objects.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* handlers = static_cast<SchemeHandlers*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Without a lookup function every path ends as "Not found", just like an unknown asset.
  std::optional<shell::Asset> asset = handlers->assets ? handlers->assets(path ? path : "/") : std::nullopt;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  shell::Headers headers{{"Content-Type", asset->content_type}};
  if (!asset->content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", asset->content_security_policy);
  }
  finish(request, 200, headers, asset->body);
}

// A request without a method counts as GET, and one without headers leaves the list empty.
shell::MediaRequest describe_request(WebKitURISchemeRequest* request) {
  shell::MediaRequest out;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.uri = uri ? uri : "";
  out.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers.emplace_back(name, value);
  }
  return out;
}

void serve_async(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<shell::UriScheme*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label = view ? view_label(view) : std::string();
  // Keeps the request alive after this function returns. The matching unref follows finish in the
  // posted work, so the responder must answer once: a second answer would use a request already
  // released.
  g_object_ref(request);
  shell::MediaResponder responder([request](shell::MediaResponse response) {
    // When the handler answers on the event-loop thread, post_to_main runs this at once, before
    // handler returns.
    post_to_main([request, response = std::move(response)] {
      finish(request, response.status, response.headers, response.body);
      g_object_unref(request);
    });
  });
  scheme->handler(label, describe_request(request), std::move(responder));
}

}  // namespace

void register_schemes(WebKitWebContext* context, SchemeHandlers& handlers) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app_asset, &handlers, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // Iterates by reference because the address of the element itself is registered; a loop copy
  // would be gone by the first request.
  for (shell::UriScheme& scheme : handlers.async_schemes) {
    webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), serve_async, &scheme, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
  }
}

void set_view_label(WebKitWebView* view, const std::string& label) {
  // The view owns this copy of the label and frees it when it is replaced or the view goes away.
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(label.c_str()), g_free);
}

std::string view_label(WebKitWebView* view) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  return label ? label : "";
}

}  // namespace qor::app::webview
