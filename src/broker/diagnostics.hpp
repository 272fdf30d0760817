#pragma once
// Where the broker's diagnostic lines go (one line each, without its line end): standard error
// unless a test listens.
#include <functional>
#include <string_view>

namespace qor::broker {

using Diagnostics = std::function<void(std::string_view line)>;

// Writes one line to where the diagnostics go.
void write_diagnostic(const Diagnostics& to, std::string_view line);

}  // namespace qor::broker
