/*
 * Opens or creates the folder at a path and returns its descriptor only after what was read
 * through that descriptor passes the checks.
 */
#include "platform/files/private_dir.hpp"

#include <unistd.h>

#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/file_mode.hpp"

namespace qor::platform {

Result<UniqueFd> open_private_dir(const std::filesystem::path& path) {
  QOR_TRY(ParentDir parent, open_parent_creating(path));
  QOR_TRY(UniqueFd dir, make_dir_at(parent.fd.get(), parent.name, 0700));
  QOR_TRY(FileInfo info, stat_fd(dir.get()));
  if (info.redirected()) return fail(refusal(Hazard::redirected));
  if (info.uid != ::geteuid()) return fail(os_error(0, "the folder belongs to another user"));
  if ((info.mode & 022) != 0) return fail(os_error(0, "the folder is writable by group or others"));
  // Write bits for others were refused above, so this narrows modes such as 0750.
  if ((info.mode & 07777) != 0700) QOR_CHECK(set_mode_fd(dir.get(), 0700));
  return dir;
}

}  // namespace qor::platform
