#pragma once
// The shell's setup hook. It runs once on the event-loop thread before the page can send a
// command: it refuses saved data written by a newer version (the only step that stops the
// start), prepares the data root and the media folder, removes crash-left model staging,
// prepares the LoRA store and finishes its interrupted repairs, records the runtime manager and
// the resource runtime folder with its bytecode clean-up, and starts the engine in the
// background. Every later problem is one tagged line on standard error and the start goes on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "app/engine/resource_runtime.hpp"
#include "app/shell/shell.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/layout.hpp"

namespace qor::app::main {

inline constexpr std::string_view kNewerDataTitle = "Application Data Requires a Newer Version";
inline constexpr std::string_view kNewerDataLead = "AI Qor Studio cannot use its preserved application data.";

// What setup reaches in other subsystems. An unset function is a step this setup skips without a
// line (the program sets them all; a test sets the ones it checks).
struct SetupServices {
  platform::Layout layout;
  // Shows the blocking refusal of saved data.
  std::shared_ptr<platform::Dialogs> dialogs;
  // Verifies the runtime manager program in the resource folder and records its path.
  std::function<Status(const std::filesystem::path& resource_dir)> resolve_runtime_manager_path;
  // Removes stale Python bytecode below the resource runtime folder; the number of files removed.
  std::function<Result<std::uint64_t>(const std::filesystem::path& runtime_dir)> clean_python_runtime_root;
  // Starts the engine once; runs on a thread of its own that setup never joins (a failure is
  // the engine log's to keep). That thread may outlive the window, so the function owns what it
  // uses.
  std::function<void()> engine_start_thread;
  // Where the resource runtime folder is recorded; unset: nowhere.
  engine::ResourceRuntimeFolder* resource_runtime = nullptr;
  std::ostream* err = nullptr;  // unset: standard error
};

// The setup sequence. Fails only when the persistent state is refused, after the user has
// dismissed the dialog; the error is the dialog's message.
Status setup_app(shell::App& app, const SetupServices& services);

// setup_app as the shell's setup hook.
shell::SetupHook make_setup_hook(SetupServices services);

}  // namespace qor::app::main
