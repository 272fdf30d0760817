#pragma once
// The application configuration in the form the desktop shell is built from.
#include "app/shell/app_context.hpp"

namespace qor::app::ui {

// Builds the configuration (build_app_context) and hands the shell its identity, the window
// "main" and the asset lookup of the embedded front end. The program's main installs this as its
// context builder; the shell runs it once, on its large-stack start-up thread.
shell::AppContext shell_app_context();

}  // namespace qor::app::ui
