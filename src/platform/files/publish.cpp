/*
 * Writes a file under a temporary name in the target folder and renames it into place on commit.
 * The temporary exists for as long as temp_name_ is set, and the destructor unlinks whatever is
 * still uncommitted.
 */
#include "platform/files/publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/files/random_name.hpp"

namespace qor::platform {
namespace {

// Keeps "." + name + ".tmp-XXXXXX" within the 255 bytes a name may have.
constexpr std::size_t kMaxStem = 200;

}  // namespace

PendingFile::PendingFile(UniqueFd dir, UniqueFd file, std::string final_name, std::string temp_name)
    : dir_(std::move(dir)), file_(std::move(file)), final_name_(std::move(final_name)),
      temp_name_(std::move(temp_name)) {}

PendingFile::~PendingFile() {
  if (dir_ && !temp_name_.empty()) (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

Result<PendingFile> PendingFile::create(int dir, std::string_view final_name, mode_t mode) {
  if (!is_plain_name(final_name)) return fail(os_error(EINVAL, "not a plain file name: " + std::string(final_name)));
  UniqueFd own_dir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_dir) return fail(last_os_error());
  // At most 1 + 200 + 5 + 6 = 212 bytes with the suffix; only the temporary's name is cut, never
  // the final one.
  std::string stem = "." + std::string(final_name.substr(0, kMaxStem)) + ".tmp-";
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    QOR_TRY(std::string suffix, random_alnum(6));
    auto file = create_new_at(own_dir.get(), stem + suffix, mode);
    if (!file) {
      if (file.error().exists()) continue;
      return fail(std::move(file).error());
    }
    return PendingFile(std::move(own_dir), std::move(file).value(), std::string(final_name), stem + suffix);
  }
  return fail(os_error(EEXIST));
}

Status PendingFile::write(std::string_view bytes) { return write_all(file_.get(), bytes); }

Status PendingFile::commit(Overwrite overwrite, Durability durability) {
  if (temp_name_.empty()) return fail(os_error(EINVAL, "the file was already published"));
  if (durability == Durability::flush) QOR_CHECK(sync_fd(file_.get()));
  // Closed even if the rename then fails, so nothing can be written after this point.
  file_.reset();
  if (overwrite == Overwrite::replace) {
    QOR_CHECK(rename_at(dir_.get(), temp_name_, dir_.get(), final_name_));
  } else {
    QOR_CHECK(rename_noreplace_at(dir_.get(), temp_name_, dir_.get(), final_name_));
  }
  // Cleared only after the rename succeeded: a failed rename leaves it set for the destructor to
  // remove the temporary.
  temp_name_.clear();
  // The rename is a change to the folder, so the folder needs its own flush; if that fails, the
  // error is returned although the new file is already in place.
  if (durability == Durability::flush) QOR_CHECK(sync_fd(dir_.get()));
  return {};
}

Status publish_file_at(int dir, std::string_view name, std::string_view bytes, mode_t mode, Overwrite overwrite,
                       Durability durability) {
  QOR_TRY(PendingFile pending, PendingFile::create(dir, name, mode));
  QOR_CHECK(pending.write(bytes));
  return pending.commit(overwrite, durability);
}

}  // namespace qor::platform
