/*
 * Implements the shell commands as functions over the objects they act on, and binds them to
 * command names on a router. The log folder and clipboard handlers share one block of services,
 * which lives as long as a handler holds it; the other three take the window, the app or the
 * backend manager from the call's arguments. A failure comes back as an error sentence, and
 * success as an empty value, the emitted payload or the engine's answer.
 */
#include "app/main/shell_commands.hpp"

#include <array>
#include <cmath>
#include <string>

#include "app/engine/engine_log.hpp"
#include "core/json_writer.hpp"

namespace qor::app::main {
namespace {

constexpr std::array<double, 8> kTextSizes = {0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
// 2^-52: a value the page computed as one of the sizes still matches, the next double does not.
constexpr double kTextSizeTolerance = 2.220446049250313e-16;

}  // namespace

bool is_accepted_text_size(double scale) {
  if (!std::isfinite(scale)) return false;
  for (double size : kTextSizes) {
    // Strictly less: doubles from 1 to 2 lie 2^-52 apart, so 1.25 + 2^-52 is off by the full
    // tolerance and refused. Below 1 they lie 2^-53 apart, so a direct neighbour of 0.8 passes.
    if (std::fabs(scale - size) < kTextSizeTolerance) return true;
  }
  return false;
}

Result<json::Value> set_ui_zoom(shell::Window& window, double scale) {
  // Checked before the window is touched, so a refused size leaves the zoom as it was.
  if (!is_accepted_text_size(scale)) return fail(std::string(kTextSizeRefused));
  auto zoomed = window.set_zoom(scale);
  if (!zoomed) return fail("Could not change text size: " + zoomed.error().message);
  return json::Value();
}

Result<json::Value> set_visual_privacy(shell::App& app, bool enabled) {
  json::Object payload;
  payload.push_back("enabled", json::Value(enabled));
  payload.push_back("schemaVersion", json::Value(1));
  json::Value value(std::move(payload));
  // Sorted keys make the event text independent of the order in which the fields were pushed.
  auto emitted = app.emit(kVisualPrivacyEvent, json::to_compact(value, json::KeyOrder::sorted));
  if (!emitted) return fail("Could not synchronize Visual Privacy: " + emitted.error().message);
  return value;
}

Result<json::Value> open_log_folder(const engine::EngineFolders& folders, platform::Opener& opener) {
  // An error from finding the folder is passed on as it is; just a failed opening gets the
  // sentence below.
  QOR_TRY(auto folder, engine::backend_log_folder(folders));
  auto opened = opener.open_folder(folder);
  if (!opened) return fail("Could not open the application log folder: " + opened.error().message);
  return json::Value();
}

Result<json::Value> write_clipboard_text(platform::Clipboard& clipboard, std::string_view text) {
  auto written = clipboard.write_text(text);
  if (!written) return fail("Could not copy to the clipboard: " + written.error().message + ".");
  return json::Value();
}

Result<json::Value> ensure_backend_running(engine::BackendManager* manager) {
  if (!manager) return fail("The backend recovery task stopped unexpectedly: the engine supervisor is not running.");
  QOR_TRY(engine::EngineLaunchResult launched, engine::ensure_backend_task(*manager));
  return launched.to_json();
}

Status install_shell_commands(shell::Router& router, ShellCommandServices services) {
  auto shared = std::make_shared<ShellCommandServices>(std::move(services));
  QOR_CHECK(router.install<"set_ui_zoom">([](auto& args) { return set_ui_zoom(args.window(), args.number("scale")); }));
  QOR_CHECK(router.install<"set_visual_privacy">(
      [](auto& args) { return set_visual_privacy(args.app(), args.boolean("enabled")); }));
  QOR_CHECK(router.install<"open_log_folder">([shared](auto&) -> Result<json::Value> {
    // Checked when the command runs, not when it is installed: without an opener the command still
    // has a body, so a check for missing bodies passes and the page gets this sentence.
    if (!shared->opener) return fail("Could not open the application log folder: no file manager is available.");
    return open_log_folder(shared->folders, *shared->opener);
  }));
  QOR_CHECK(router.install<"write_clipboard_text">([shared](auto& args) -> Result<json::Value> {
    if (!shared->clipboard) return fail("Could not copy to the clipboard: no clipboard is available.");
    return write_clipboard_text(*shared->clipboard, args.text("text"));
  }));
  QOR_CHECK(router.install<"ensure_backend_running">([](auto& args) {
    // The manager is looked up at each call and passed as a pointer, so that an absent one reaches
    // the null check in ensure_backend_running.
    return ensure_backend_running(shell::manager<engine::BackendManager>(args).get());
  }));
  return {};
}

}  // namespace qor::app::main
