#pragma once
// The desktop shell as the rest of the program sees it: windows, the application handle, the
// hooks installed at start-up and the builder that carries them to the web-view host. The
// WebKitGTK host implements these in app/webview; the test hooks' FakeShell implements them without
// a display.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/responder.hpp"
#include "app/shell/shared_state.hpp"
#include "core/result.hpp"

namespace qor::app::shell {

// A window with its one web view. Every operation may be called from any thread; a window that
// has gone away fails with "The window is no longer open.".
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // The web view's zoom factor.
  virtual Status set_zoom(double factor) = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
};

// The application handle.
class App {
 public:
  virtual ~App() = default;
  // The open window with that label, or nullptr.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Sends an event to every listener of the front end. payload_json is one JSON value as text.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  // Runs fn on the event-loop thread: at once when called there, otherwise soon.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // The installed application's resource folder.
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual SharedState& state() = 0;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

struct WindowEvent {
  WindowEventKind kind;
  // For close_requested: set by a hook to keep the window open.
  bool prevent_close = false;
};

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind;
  // For exit_requested: set by the hook to refuse the exit.
  bool prevent_exit = false;
};

// One call of a named command by the page.
struct Invocation {
  std::string command;
  // The arguments object as JSON text, exactly as the page sent it.
  std::string args_json;
  // The window whose web view made the call, and the application handle.
  std::shared_ptr<Window> window;
  App* app = nullptr;
  Responder responder;
};

// Returns true when the invocation was answered or handed to a task; false leaves it to the shell,
// which rejects it with "Command <name> not found".
using CommandHandler = std::function<bool(Invocation&)>;
using UriSchemeHandler =
    std::function<void(std::string_view webview_label, MediaRequest request, MediaResponder responder)>;
using SecondInstanceHook =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;
using WindowEventHook = std::function<void(App& app, Window& window, WindowEvent& event)>;
using SetupHook = std::function<Status(App& app)>;
using RunEventHook = std::function<void(App& app, RunEvent& event)>;

struct UriScheme {
  std::string name;
  UriSchemeHandler handler;
};

// Everything registered on the shell before it is built, in registration order.
struct ShellBuilder {
  std::vector<UriScheme> async_uri_schemes;
  // Set: a second windowed start hands over to the running instance.
  SecondInstanceHook on_second_instance;
  WindowEventHook on_window_event;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  SetupHook setup;
  CommandHandler invoke_handler;
};

// A built shell, ready to run its event loop.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Runs the event loop until an exit that was not refused; returns the process status.
  virtual int run(RunEventHook on_run_event) = 0;
};

using ShellFactory =
    std::function<Result<std::unique_ptr<DesktopShell>>(ShellBuilder builder, AppContext context)>;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWindowGone = "The window is no longer open.";

// The shell's rejection of a call that no handler took.
inline std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace qor::app::shell
