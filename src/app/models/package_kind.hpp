#pragma once
// What to tell a user who chose a file of another kind in a package dialog: what the file is, by its
// name's extension (any case), and where that kind installs. Asked only once the file has failed its
// inspection as the kind the dialog wanted, so a real package is never turned away for its name.
#include <filesystem>
#include <optional>
#include <string>

namespace qor::app::models {

enum class WantedPackage { model, lora };

// Nothing for the wanted kind's own extension and for any name that names no other kind.
std::optional<std::string> other_package_kind_message(const std::filesystem::path& chosen, WantedPackage wanted);

}  // namespace qor::app::models
