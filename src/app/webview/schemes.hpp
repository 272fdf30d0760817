#pragma once
// The web view's private URI schemes: "qor-app" serves the embedded front end (the page's own
// origin, qor-app://localhost), and the builder's asynchronous schemes (qor-media) answer through
// a responder that may finish later and from any thread.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/shell.hpp"

namespace qor::app::webview {

inline constexpr const char* kAppScheme = "qor-app";
// Every page URL of the app starts with this.
inline constexpr std::string_view kAppOriginPrefix = "qor-app://localhost/";
inline constexpr const char* kStartUrl = "qor-app://localhost/";

struct SchemeHandlers {
  shell::AssetLookup assets;
  std::vector<shell::UriScheme> async_schemes;
};

// Registers the schemes on the context and marks them secure and CORS-enabled. handlers must
// outlive the context.
void register_schemes(WebKitWebContext* context, SchemeHandlers& handlers);

// The label a view was created with ("" for a view of ours without one).
void set_view_label(WebKitWebView* view, const std::string& label);
std::string view_label(WebKitWebView* view);

}  // namespace qor::app::webview
