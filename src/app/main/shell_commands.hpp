#pragma once
// The commands that act on the desktop shell itself: the main window's text size, the
// application-wide visual privacy switch, the engine log folder, the desktop's clipboard, and
// bringing the local engine back after the page found it offline.
#include <memory>

#include "app/engine/backend_manager.hpp"
#include "app/engine/local_data.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/opener.hpp"

namespace qor::app::main {

inline constexpr std::string_view kVisualPrivacyEvent = shell::declared_event<"visual-privacy-changed">();
inline constexpr std::string_view kTextSizeRefused =
    "Text size must be 80%, 90%, 100%, 110%, 125%, 150%, 175%, or 200%.";

struct ShellCommandServices {
  // Where the engine log folder is.
  engine::EngineFolders folders;
  // Shows the log folder in the file manager.
  std::shared_ptr<platform::Opener> opener;
  // Takes what the page copies (the support diagnostics).
  std::shared_ptr<platform::Clipboard> clipboard;
};

// One of 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75 and 2, within less than 2^-52.
bool is_accepted_text_size(double scale);

Result<json::Value> set_ui_zoom(shell::Window& window, double scale);
// Emits "visual-privacy-changed" {enabled, schemaVersion 1} and returns the payload.
Result<json::Value> set_visual_privacy(shell::App& app, bool enabled);
// Opens the engine log folder, creating it when needed; does not wait for the file manager.
Result<json::Value> open_log_folder(const engine::EngineFolders& folders, platform::Opener& opener);
// Puts text on the desktop's clipboard; a refusal says so, with the desktop's reason.
Result<json::Value> write_clipboard_text(platform::Clipboard& clipboard, std::string_view text);
// The supervisor's answer, unchanged; an abnormal end of the recovery becomes one sentence.
Result<json::Value> ensure_backend_running(engine::BackendManager* manager);

// Installs the five bodies on the router.
Status install_shell_commands(shell::Router& router, ShellCommandServices services);

}  // namespace qor::app::main
