#pragma once
// The application context the desktop shell is built from: identity, the one window, the page's
// content-security policy and the embedded front end. The front-end module produces the real one;
// until it is wired in, the shell serves a small placeholder page.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::app::shell {

struct WindowRecord {
  std::string label = "main";
  std::string title = "AI Qor Studio";
  int width = 1440;
  int height = 900;
  int min_width = 900;
  int min_height = 640;
};

// One embedded asset as the web view receives it.
struct Asset {
  std::string content_type;
  std::string body;
  // The completed Content-Security-Policy header; empty when the asset carries none.
  std::string content_security_policy;
};

// Looks up the asset for a request path of the app scheme ("/", "/assets/x.js", ...).
// No value: nothing to serve (the host answers 404).
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct AppContext {
  std::string product_name = "AI Qor Studio";
  std::string version = "0.20.7";
  std::string identifier = "com.tessaline.qorvane.standalone";
  WindowRecord window;
  AssetLookup assets;
  // The page's bridge (see bridge_script.hpp), injected at document start into every page of the
  // window; the pages' policy admits its hash. Empty: the pages get no bridge.
  std::string bridge_script;
};

// The context with a placeholder page, for builds without the front end.
AppContext placeholder_app_context();

}  // namespace qor::app::shell
