#pragma once
// The application configuration in the form the desktop shell is built from.
#include <string_view>

#include "app/shell/app_context.hpp"

namespace qor::app::ui {

// The brand icon among the embedded assets; the windows carry it too.
inline constexpr std::string_view kBrandIcon = "/assets/qor-lens-icon-Bn4VcxbC.png";

// Builds the configuration (build_app_context) and hands the shell its identity, the window
// "main" and the asset lookup of the embedded front end. The program's main installs this as its
// context builder; the shell runs it once, on its large-stack start-up thread.
shell::AppContext shell_app_context();

}  // namespace qor::app::ui
