#pragma once
// Programs the broker starts with its own rights: opened once without following a link at their
// name, and accepted only when nobody but root or the broker's own user can change them, so that
// the file that was checked is the file that runs.
#include <filesystem>
#include <optional>

#include "platform/files/files.hpp"

namespace qor::broker {

// The program open for reading, with the path made absolute; nothing when the name is a link or
// the file is not a non-empty regular file owned by root or this process's user and writable by
// nobody else. Open and inspect failures are the system's.
Result<std::optional<platform::OpenFile>> open_trusted_program(const std::filesystem::path& path,
                                                               std::filesystem::path* absolute = nullptr);

}  // namespace qor::broker
