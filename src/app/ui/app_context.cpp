/*
 * Assembles the application's fixed configuration from constants and the embedded front end. Both
 * build_app_context overloads meet in context_with_bridge and differ only in where the bridge
 * script's hash comes from. The configured policy names no script-src; the hash is kept with the
 * assets instead, and serve_asset brings the two together for each request.
 */
#include "app/ui/app_context.hpp"

#include <utility>

#include "app/ui/content_security_policy.hpp"

namespace qor::app::ui {
namespace {

// WebKitGTK addresses a custom scheme by its own name ("qor-media://..."), so the scheme
// sources below already cover the web-address form of both channels; nothing else is admitted.
constexpr std::string_view kPolicy =
    "default-src 'self'; "
    "connect-src ipc:; "
    "img-src 'self' data:; "
    "media-src 'self' qor-media:; "
    "style-src 'self' 'unsafe-inline'";

}  // namespace

AppIdentity app_identity() {
  return AppIdentity{
      .product_name = "AI Qor Studio",
      .main_binary_name = "ai-qorvane-standalone",
      .version = "0.20.7",
      .identifier = "com.tessaline.qorvane.standalone",
      .package_name = "qorvane",
      .package_description =
          "NPU-optimized Snapdragon image studio for text-to-image and image-to-image workflows",
      .frontend_dist = "../dist-web",
      .dev_url = "http://127.0.0.1:7870",
  };
}

namespace {

// Fields not set here keep the WindowConfig defaults, so the window is resizable, has no maximum
// size and leaves its position to the system.
WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = "AI Qor Studio";
  window.width = 1440;
  window.height = 900;
  window.min_width = 900;
  window.min_height = 640;
  return window;
}

// The pattern must equal the label set in main_window, or the window is left without these
// permissions. The numbers are command counts per plug-in, 92 in total.
Capability main_capability() {
  return Capability{
      .identifier = "main-window",
      .windows = {"main"},
      .permissions = {{"window", 28}, {"menu", 22}, {"tray", 12}, {"app", 8}, {"path", 8},
                      {"image", 5}, {"event", 4}, {"webview", 4}, {"resources", 1}},
  };
}

// The hash must be that of exactly this script text, since the page's policy admits the script by
// it. The initialisers have to follow the member order of AppContext, as C++ requires.
AppContext context_with_bridge(std::string_view bridge_script, std::string bridge_hash) {
  return AppContext{
      .identity = app_identity(),
      .windows = {main_window()},
      .content_security_policy = std::string(kPolicy),
      .capabilities = {main_capability()},
      .global_script_interface = true,
      .bridge_script = std::string(bridge_script),
      .assets = EmbeddedAssets(embedded_asset_table(), {std::move(bridge_hash)}),
  };
}

}  // namespace

// The pointer refers into the windows vector, so it is valid only while this context lives and the
// vector is unchanged. An unknown label gives nullptr.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppContext build_app_context() {
  const InjectedScript bridge = injected_bridge_script();
  return context_with_bridge(bridge.text, std::string(bridge.csp_hash));
}

AppContext build_app_context(std::string_view bridge_script) {
  return context_with_bridge(bridge_script, csp_script_hash(bridge_script));
}

Result<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path) {
  return context.assets.serve(request_path, context.content_security_policy);
}

}  // namespace qor::app::ui
