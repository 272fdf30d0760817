#pragma once
// Whole-file helpers over paths, for files the program writes for itself (a pack definition in a
// work folder, a finished ".partial" moved into place).
#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"

namespace qor::platform {

// Writes the text as the whole content of the file at path: creates it (mode 0644 before the
// umask) or cuts an existing one to zero length, then writes every byte. No line end is added, no
// temporary is used and nothing is flushed beyond closing. A link at the path is refused as
// redirected and a FIFO, socket or device as special (never opened blocking). A failure may leave
// a partly written file.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

// Renames a file to a new path on the same file system, replacing a file already there. A
// failure (missing source, a folder at the target, another file system: EXDEV) is returned as
// the system reports it; the source stays where it was.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qor::platform
