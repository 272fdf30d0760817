#pragma once
// The engine supervisor as the shell holds it: built from the layout, kept in the shared state,
// and started once in the background at start-up.
#include <memory>

#include "app/engine/backend_manager.hpp"
#include "app/shell/shell.hpp"
#include "platform/layout.hpp"

namespace qor::app::shell {

// A supervisor for this layout's folders that reads the resource runtime folder setup recorded.
std::shared_ptr<engine::BackendManager> make_backend_manager(const platform::Layout& layout);

// The start-up start: runs the shared supervisor once and drops its outcome.
void start_engine(App& app);

// The exit's engine stop for the shared supervisor.
void stop_engine(App& app);

}  // namespace qor::app::shell
