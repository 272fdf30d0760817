#pragma once
// The one reader of the small files around LoRA packages (pack definitions, licences, install
// receipts, licence acceptances): the whole file, within a cap.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::formats {

// The bytes of the file at path, or one of three texts, label naming the file:
//   "could not inspect <label>: " and the system's text (the path cannot be looked at);
//   "<label> is missing, redirected, or too large" (a link, folder, mount point or special file,
//     or more than cap bytes);
//   "could not read <label>: " and the system's text.
// The file is opened without following a link and without blocking, judged from the open
// descriptor, and at most cap + 1 bytes of it are ever read.
Result<std::string> read_bounded_lora_file(const std::filesystem::path& path, std::size_t cap, std::string_view label);

// The same for the file name in the open folder dir.
Result<std::string> read_bounded_lora_file_at(int dir, std::string_view name, std::size_t cap, std::string_view label);

}  // namespace qor::formats
