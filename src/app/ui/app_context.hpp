#pragma once
// The compiled-in application configuration the desktop shell is built from: identity, the one
// window, the page's policy and permissions, and the embedded front end. Nothing of it is read
// from disk at run time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/embedded_assets.hpp"
#include "core/result.hpp"

namespace qor::app::ui {

struct AppIdentity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;  // also the application id the engine must report
  std::string package_name;
  std::string package_description;
  std::string frontend_dist;  // build input, relative to the configuration
  // Development builds load the front end from this loopback server; shipped builds never do.
  std::string dev_url;
};

// A window record. Settings the shell leaves at its defaults are spelled out so the host does not
// have to guess them.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // an application asset, relative to the app origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;  // no position: the system places the window
  std::optional<int> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
};

// The default command set of one of the shell's core plug-ins.
struct PluginPermission {
  std::string plugin;
  int commands = 0;
};

// Permissions granted to the windows whose label matches one of the patterns. Patterns are plain
// labels (no wildcard is configured).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<PluginPermission> permissions;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // as configured; completed per HTML response
  std::vector<Capability> capabilities;
  bool global_script_interface = true;  // the shell injects its bridge as a global object
  std::string bridge_script;             // the injected bridge script, byte for byte
  EmbeddedAssets assets;

  const WindowConfig* window(std::string_view label) const;
};

// The application's identity; the one definition of its name, version and identifier.
AppIdentity app_identity();

// Builds the configuration. Cannot fail. The front end's bridge script is the one embedded with
// it, and its hash, computed from the same bytes when they were embedded, is recorded with the
// asset set, so the page's policy admits that script and no other inline one.
AppContext build_app_context();

// The same with any injected script text, its hash computed here (for tests and other hosts).
AppContext build_app_context(std::string_view bridge_script);

// Answers a request of the app's own origin from the embedded front end (see
// EmbeddedAssets::serve), with the configured policy completed for HTML.
Result<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path);

}  // namespace qor::app::ui
