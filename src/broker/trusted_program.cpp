/*
 * Opens a program file and separates two kinds of refusal: an empty result for a file that may not
 * be used, a failure when the system could not open it.
 */
#include "broker/trusted_program.hpp"

#include <unistd.h>

#include "platform/files/dirs.hpp"

namespace qor::broker {
namespace {

// Mode 0755 passes, since 0755 & 022 is 0; 0775 leaves 020, group write, and is refused.
bool is_trusted(const platform::FileInfo& info) {
  return info.is_regular() && !info.redirected() && info.size > 0 && (info.uid == 0 || info.uid == ::geteuid()) &&
         (info.mode & 022) == 0;
}

}  // namespace

Result<std::optional<platform::OpenFile>> open_trusted_program(const std::filesystem::path& path,
                                                               std::filesystem::path* absolute) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return fail(platform::os_error(ec.value(), ec.message()));
  QOR_TRY(platform::ParentDir parent, platform::open_parent(full));
  auto opened = platform::open_at(parent.fd.get(), parent.name);
  if (!opened) {
    if (platform::unsafe(opened.error())) return std::optional<platform::OpenFile>();
    return fail(std::move(opened).error());
  }
  if (!is_trusted(opened->info)) return std::optional<platform::OpenFile>();
  // The caller's path is written only on acceptance; otherwise it stays untouched.
  if (absolute) *absolute = std::move(full);
  return std::optional<platform::OpenFile>(std::move(*opened));
}

}  // namespace qor::broker
