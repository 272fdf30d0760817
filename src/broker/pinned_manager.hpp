#pragma once
// The one runtime manager a broker accepts: checked once against the digest the broker was built
// with, and kept open, so that every run starts the very file that was hashed, whatever the path
// names later.
#include <filesystem>
#include <string>
#include <string_view>

#include "broker/protocol/broker_error.hpp"
#include "platform/fd.hpp"

namespace qor::broker {

struct PinnedManager {
  std::filesystem::path path;  // absolute; its folder is every run's working folder
  platform::UniqueFd file;     // the file that was hashed
  std::string sha256;          // its digest, 64 lowercase hexadecimal digits
};

// Opens the manager without following a link at its name and refuses anything but a non-empty
// regular file owned by root or this process's user and writable by nobody else ("runtime manager
// is missing or invalid"); then hashes that open file and compares the digest with pin ("runtime
// manager identity does not match the broker pin"). Open, inspect and read failures are I/O errors.
Result<PinnedManager> verify_manager_pin(const std::filesystem::path& path, std::string_view pin);

}  // namespace qor::broker
