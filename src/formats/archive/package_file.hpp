#pragma once
// Opening a file that a package reader was pointed at: without following a link and without
// blocking, then judged from the open descriptor, so the file judged is the file read. Each
// reader words the failures its own way.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/files/files.hpp"

namespace qor::formats {

struct CheckedFileTexts {
  std::string cannot_inspect;  // before the system's text when the entry cannot be looked at
  std::string not_regular;     // the whole text for a link, folder, mount point or special file
  std::string cannot_open;     // before the system's text when a regular file cannot be opened
};

// The regular file at path, opened for reading. A path whose folder cannot be opened, or whose
// entry is absent, is texts.cannot_inspect and the system's text.
Result<platform::OpenFile> open_checked_file(const std::filesystem::path& path, const CheckedFileTexts& texts);

// The regular file name in the open folder dir, judged the same way.
Result<platform::OpenFile> open_checked_file_at(int dir, std::string_view name, const CheckedFileTexts& texts);

}  // namespace qor::formats
