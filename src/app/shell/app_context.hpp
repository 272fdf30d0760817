#pragma once
// The application context the desktop shell is built from: identity, the one window and the
// embedded front end with its content-security policy. The shell holds no values of its own: the
// compiled-in application configuration (app/ui) fills every field.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::app::shell {

struct WindowRecord {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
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
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowRecord window;
  AssetLookup assets;
  // The request path of the application's icon among the assets (a PNG): the icon of every
  // window the studio opens, its dialogs included. Empty: the desktop's default.
  std::string icon_asset;
  // The page's bridge (see bridge_script.hpp), injected at document start into every page of the
  // window; the pages' policy admits its hash. Empty: the pages get no bridge.
  std::string bridge_script;
};

}  // namespace qor::app::shell
