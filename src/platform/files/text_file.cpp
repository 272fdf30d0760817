#include "platform/files/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/fd.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::platform {

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  QOR_TRY(ParentDir parent, open_parent(path));
  // Not truncated on open: a device or FIFO at the path must be refused untouched.
  UniqueFd fd(::openat(parent.fd.get(), parent.name.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) {
    if (errno == ELOOP) return fail(refusal(Hazard::redirected));
    // A FIFO without a reader or a socket: not a file to write.
    if (errno == ENXIO) return fail(refusal(Hazard::special));
    return fail(last_os_error());
  }
  QOR_TRY(FileInfo info, stat_fd(fd.get()));
  if (!info.is_regular()) return fail(refusal(Hazard::special));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error());
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_os_error());
  return write_all(fd.get(), text);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  QOR_TRY(ParentDir source, open_parent(from));
  QOR_TRY(ParentDir target, open_parent(to));
  return rename_at(source.fd.get(), source.name, target.fd.get(), target.name);
}

}  // namespace qor::platform
