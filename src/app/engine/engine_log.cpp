/*
 * Keeps the engine's log and its numbered older copies. Rotation and appending both get their
 * folder from backend_log_folder, which creates and restricts it, and every log descriptor comes
 * from open_log. A launch rotates first and then opens with truncation, while an added line opens
 * the same file without truncation and writes at its end.
 */
#include "app/engine/engine_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/fd_write.hpp"
#include "core/sys_error.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::engine {
namespace fs = std::filesystem;
namespace {

Status create_folder(const fs::path& folder) {
  // create_directories returns false for a folder that already exists, so only the error code
  // tells failure from success.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not create the backend log folder: " + ec.message());
  return {};
}

std::string generation_name(int n) { return std::string(kBackendLogName) + "." + std::to_string(n); }

// Moves `from` onto `to` when `from` exists; what was at `to` is dropped first.
Status shift(int dir, const std::string& from, const std::string& to) {
  // A missing source is normal while fewer launches have been made than there are generations.
  // Returning before the removal keeps what is at `to` when nothing would replace it.
  if (!platform::stat_at(dir, from)) return {};
  (void)platform::remove_file_at(dir, to);
  auto renamed = platform::rename_at(dir, from, dir, to);
  if (!renamed) return fail("Could not rotate the backend log: " + renamed.error().message);
  return {};
}

// Opens the log no-follow and non-blocking: a link or a FIFO planted in the folder is refused, not
// used.
Result<platform::UniqueFd> open_log(const fs::path& path, int mode) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | mode, 0600));
  if (!fd) return fail("Could not open the backend log: " + errno_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("Could not open the backend log: " + errno_text(errno));
  // O_NOFOLLOW stops only links, and a FIFO that has a reader opens without error, so the file
  // type is checked on the open descriptor.
  if (!S_ISREG(st.st_mode)) return fail("Could not open the backend log: " + errno_text(EINVAL));
  // O_NONBLOCK was needed only for the open. The flag belongs to the open file, which the engine
  // shares as its output, so it is cleared while O_APPEND and the rest are kept.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail("Could not open the backend log: " + errno_text(errno));
  }
  return fd;
}

}  // namespace

Result<fs::path> backend_log_folder(const EngineFolders& folders) {
  if (!folders.local_app_data) return fail("Local application data is unavailable for backend logs");
  fs::path folder = *folders.local_app_data / "logs";
  QOR_CHECK(create_folder(folder));
  // The restriction is applied through the descriptor, so it reaches the very folder that was
  // opened even if the path is swapped meanwhile.
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) return fail("Could not secure application data: " + dir.error().message);
  QOR_CHECK(secure_app_data_fd(dir->get()));
  return folder;
}

Result<fs::path> rotate_backend_log(const EngineFolders& folders) {
  QOR_TRY(fs::path folder, backend_log_folder(folders));
  QOR_CHECK(create_folder(folder));
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) return fail("Could not rotate the backend log: " + dir.error().message);
  // Goes from the oldest down: 4 to 5, 3 to 4, 2 to 3, 1 to 2, then the current log to 1. Going up
  // would move 1 onto 2 before 2 had been saved.
  for (int n = kBackendLogGenerations - 1; n >= 1; --n) {
    QOR_CHECK(shift(dir->get(), generation_name(n), generation_name(n + 1)));
  }
  QOR_CHECK(shift(dir->get(), kBackendLogName, generation_name(1)));
  std::error_code ignored;
  // Failure to remove this leftover must not stop a launch, so the error is dropped.
  fs::remove(folders.temp_dir / kLegacyBackendLogName, ignored);
  return folder / kBackendLogName;
}

Result<platform::UniqueFd> open_backend_log(const fs::path& path) { return open_log(path, O_TRUNC); }

Status append_backend_log_line(const EngineFolders& folders, std::string_view line) {
  QOR_TRY(fs::path folder, backend_log_folder(folders));
  QOR_TRY(platform::UniqueFd fd, open_log(folder / kBackendLogName, 0));
  std::string text(line);
  // The line end joins the text first, so both go out in a single write_all call.
  text += '\n';
  auto written = write_all(fd.get(), as_bytes(text));
  if (!written) return fail("Could not write the backend log: " + written.error().message);
  return {};
}

}  // namespace qor::app::engine
