#pragma once
// Finding a program by name the way a shell would, without one: through the PATH of a given
// environment, absolute entries only.
#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/process/process_env.hpp"

namespace qor::platform {

// The first "<dir>/<name>" that is an executable regular file, for each absolute dir of the
// PATH of env in order. Empty and relative entries are skipped: they would resolve against
// whatever folder this process happens to be in. Fails with "<name> was not found on PATH".
Result<std::filesystem::path> find_program_on_path(std::string_view name, const Environment& env);

}  // namespace qor::platform
