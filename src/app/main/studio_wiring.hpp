#pragma once
// The windowed studio as the program wires it: every subsystem's commands, the engine supervisor,
// the runtime client, setup and the close and exit guards, over the process's services. main adds
// only what needs the desktop itself (the window, the clipboard, the native dialogs) and a
// development build's hooks.
#include <functional>
#include <memory>

#include "app/main/app_main.hpp"
#include "app/main/process_services.hpp"
#include "app/main/runtime_wiring.hpp"
#include "app/shell/close_guard.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/layout.hpp"

namespace qor::app::main {

// What the studio's wiring takes from the program beyond its process services.
struct StudioParts {
  std::shared_ptr<platform::Dialogs> dialogs;
  // Given the runtime client's links before the engine takes them; unset: taken as they are.
  std::function<void(RuntimeLinks&)> adjust_runtime_links;
};

// Fills wiring for layout. With a layout, the last installer checks that every command of the
// table has a body, so a build that misses one stops at start, naming it; without one, setup
// refuses the start with the layout's error and the commands that need it stay without a body.
// Returns the exit's engine stop (empty without a layout).
shell::EngineStop wire_studio(AppWiring& wiring, ProcessServices& process, const Result<platform::Layout>& layout,
                              StudioParts parts);

}  // namespace qor::app::main
