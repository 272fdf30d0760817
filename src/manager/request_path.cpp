/*
 * Checks the paths that arrive in a request and renders paths for results.
 */
#include "manager/request_path.hpp"

#include "core/text.hpp"

namespace qor::manager {

Result<std::filesystem::path> validate_request_path(std::string_view text, std::string_view label) {
  // Emptiness must be refused before front() is called below, and a NUL would end the path early
  // in system calls. 2048 bytes pass, 2049 do not.
  if (text.empty() || text.size() > kMaxRequestPathBytes || text.find('\0') != std::string_view::npos) {
    return fail(invalid_request(std::string(label) + " is invalid"));
  }
  if (text.front() != '/') {
    return fail(invalid_request(std::string(label) + " must be an absolute path"));
  }
  return std::filesystem::path(text);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace qor::manager
