#include "app/models/folder_commit.hpp"

#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::models {

Status commit_staged_folder(int staging_fd, const std::filesystem::path& staging,
                            const std::filesystem::path& final_folder) {
  QOR_TRY(platform::ParentDir from, platform::open_parent(staging));
  QOR_TRY(platform::ParentDir to, platform::open_parent(final_folder));
  QOR_TRY(platform::FileInfo named, platform::stat_at(from.fd.get(), from.name));
  QOR_TRY(platform::FileInfo opened, platform::stat_fd(staging_fd));
  if (named.id != opened.id || named.redirected()) {
    return fail(platform::refusal(platform::Hazard::redirected));
  }
  // One flush of the file system makes every staged file and folder durable at once (and with
  // them the context archive's links, which a hard link keeps on the same file system): a file
  // by file flush waits for a journal commit per file.
  QOR_CHECK(platform::sync_filesystem(staging_fd));
  QOR_CHECK(platform::rename_noreplace_at(from.fd.get(), from.name, to.fd.get(), to.name));
  QOR_CHECK(platform::sync_fd(to.fd.get()));
  return platform::sync_fd(from.fd.get());
}

}  // namespace qor::app::models
