/*
 * Walks the PATH of the given environment from left to right and returns the first match, without
 * running anything.
 */
#include "platform/process/process_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qor::platform {

Result<std::filesystem::path> find_program_on_path(std::string_view name, const Environment& env) {
  const std::string not_found = std::string(name) + " was not found on PATH";
  // A slash would let the name leave the PATH folder, and a NUL would cut the C string short, so
  // that a different file is checked than the one named.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(os_error(EINVAL, "not a program name: " + std::string(name)));
  }
  const std::string path = env.get("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    // For "/bin::lib" the entries are "/bin", "" and "lib"; only the first is tried. Without a
    // colon, substr takes all the rest.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/' && dir.find('\0') == std::string_view::npos) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      // stat follows symbolic links, so a link to a regular file counts. AT_EACCESS tests the
      // effective user, not the real one.
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return std::filesystem::path(candidate);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(os_error(ENOENT, not_found));
}

}  // namespace qor::platform
