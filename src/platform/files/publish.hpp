#pragma once
// Publishing a file by a sibling temporary: write it, flush it, rename it into place, flush the
// folder. A crash leaves either the old file or the new one, never a half-written one.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

enum class Overwrite { replace, refuse };

// When the bytes reach the disk: at the commit itself, or left to one sync_filesystem of the
// caller before its own commit point (much faster for a batch of files).
enum class Durability { flush, deferred };

// A temporary beside its final name, removed when dropped before it is committed.
class PendingFile {
 public:
  // Creates "." + final_name + ".tmp-" + six random characters, exclusively, with mode.
  static Result<PendingFile> create(int dir, std::string_view final_name, mode_t mode = 0644);

  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept = default;
  ~PendingFile();

  int fd() const { return file_.get(); }
  const std::string& temp_name() const { return temp_name_; }
  Status write(std::string_view bytes);

  // Moves the temporary onto its final name. With Overwrite::refuse an existing name fails with
  // EEXIST and the temporary is removed.
  Status commit(Overwrite overwrite = Overwrite::replace, Durability durability = Durability::flush);

 private:
  PendingFile(UniqueFd dir, UniqueFd file, std::string final_name, std::string temp_name);

  UniqueFd dir_;
  UniqueFd file_;
  std::string final_name_;
  std::string temp_name_;
};

// Publishes bytes as name in dir through a PendingFile.
Status publish_file_at(int dir, std::string_view name, std::string_view bytes, mode_t mode = 0644,
                       Overwrite overwrite = Overwrite::replace, Durability durability = Durability::flush);

}  // namespace qor::platform
