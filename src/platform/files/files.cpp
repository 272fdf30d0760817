/*
 * Opens, creates, renames, links, removes, reads and writes files by folder descriptor and single
 * name. The functions taking names refuse anything but a plain component before the system call,
 * so no name can lead out of its folder. Opening never follows a link at the name, and the checks
 * that come after it look at the descriptor rather than at the name again. The functions taking
 * only a descriptor leave it open, and failures come back as errors built from errno.
 */
#include "platform/files/files.hpp"

#include "core/fd_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::platform {
namespace {

int access_flags(Access access) {
  switch (access) {
    case Access::read: return O_RDONLY;
    case Access::write: return O_WRONLY;
    case Access::read_write: return O_RDWR;
  }
  return O_RDONLY;
}

Status check_names(std::string_view a, std::string_view b) {
  if (!is_plain_name(a)) return fail(not_plain_name(a));
  if (!is_plain_name(b)) return fail(not_plain_name(b));
  return {};
}

}  // namespace

Result<OpenFile> open_at(int dir, std::string_view name, Access access) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  const std::string n(name);
  // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer appears. The name
  // must exist already, since O_CREAT is not given.
  UniqueFd fd(::openat(dir, n.c_str(), access_flags(access) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return fail(refusal(Hazard::redirected));
    return fail(os_error(err));
  }
  QOR_TRY(FileInfo info, stat_fd(fd.get()));
  // Non-blocking only mattered for the open itself. A regular file's reads ignore the flag, so a
  // file opened only to be read keeps it and is spared a call. For writing it is cleared: of the
  // flags F_SETFL changes, the open set no other, so clearing them all needs no F_GETFL first.
  if (info.is_regular() && access != Access::read && ::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(last_os_error());
  return OpenFile{std::move(fd), info};
}

Result<OpenFile> open_regular_at(int dir, std::string_view name, Access access) {
  QOR_TRY(OpenFile file, open_at(dir, name, access));
  // Tested before the folder case, so a mount point is reported as redirected and not as EISDIR.
  if (file.info.redirected()) return fail(refusal(Hazard::redirected));
  if (file.info.kind == FileKind::special) return fail(refusal(Hazard::special));
  if (file.info.is_directory()) return fail(os_error(EISDIR));
  return file;
}

Result<UniqueFd> create_new_at(int dir, std::string_view name, mode_t mode, Access access) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  const std::string n(name);
  const int flags = access == Access::read_write ? O_RDWR : O_WRONLY;
  // With O_EXCL any existing entry, even a dangling link, fails with EEXIST, so the descriptor is
  // always that of a file made by this call. Access::read is opened for writing only.
  UniqueFd fd(::openat(dir, n.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return fail(last_os_error());
  return fd;
}

Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  QOR_CHECK(check_names(from, to));
  // An existing target is replaced in one step; rename_noreplace_at fails with EEXIST instead.
  if (::renameat(from_dir, std::string(from).c_str(), to_dir, std::string(to).c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status rename_noreplace_at(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  QOR_CHECK(check_names(from, to));
  if (::renameat2(from_dir, std::string(from).c_str(), to_dir, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status link_at(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  QOR_CHECK(check_names(from, to));
  // Flags of 0 link the entry itself: a symbolic link at from is not followed.
  if (::linkat(from_dir, std::string(from).c_str(), to_dir, std::string(to).c_str(), 0) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status remove_file_at(int dir, std::string_view name) {
  if (!is_plain_name(name)) return fail(not_plain_name(name));
  if (::unlinkat(dir, std::string(name).c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  int err = write_fully(fd, as_bytes(bytes));
  // Sorted out first, because this result is not treated as an errno value.
  if (err == kWriteNoProgress) return fail(os_error(EIO, "failed to write whole buffer"));
  if (err != 0) return fail(os_error(err));
  return {};
}

namespace {

// Reads on into out until end of file or limit bytes, in reads that grow with what came so far
// (from a page to 64 KiB): a short text, a request on a pipe most of all, touches a page or two
// rather than the whole largest read.
Status read_on(int fd, std::size_t limit, std::string& out) {
  constexpr std::size_t kFirst = 1 << 12;
  constexpr std::size_t kChunk = 1 << 16;
  while (out.size() < limit) {
    // Full reads ask for 4096, 4096, 8192, 16384 bytes and so on up to 65536. The limit cuts the
    // last one: with 10000 the reads are 4096, 4096 and 1808.
    std::size_t want = std::min({std::clamp(out.size(), kFirst, kChunk), limit - out.size()});
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      // Drops the unfilled tail before a retry, since the loop takes out.size() as the count of
      // bytes read. Shrinking allocates nothing, so errno is still the read's.
      out.resize(at);
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return {};
}

}  // namespace

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  QOR_CHECK(read_on(fd, limit, out));
  return out;
}

// length is the size the caller expects, and only a hint. The spare byte shows growth: for length
// 100 and a larger limit the buffer holds 101, and exactly 100 bytes end the reading without
// another call. Should 101 arrive, read_on carries on from there. An earlier end of file gives the
// shorter text.
Result<std::string> read_up_to(int fd, std::size_t limit, std::uint64_t length) {
  std::string out;
  // Strictly less, so that the spare byte still stays within limit.
  if (length < limit) {
    out.resize(static_cast<std::size_t>(length) + 1);
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = ::read(fd, out.data() + at, out.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      at += static_cast<std::size_t>(n);
      if (n == 0 || at == length) {
        out.resize(at);
        return out;
      }
    }
  }
  QOR_CHECK(read_on(fd, limit, out));
  return out;
}

Status sync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

Status sync_filesystem(int fd) {
  if (::syncfs(fd) != 0) return fail(last_os_error());
  return {};
}

Result<std::uint64_t> free_space(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return fail(last_os_error());
  // Widened before multiplying. f_bavail counts the blocks open to unprivileged users, in units of
  // f_frsize.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Status secure_owner_only(int fd) {
  QOR_TRY(FileInfo info, stat_fd(fd));
  if (info.redirected()) return fail(refusal(Hazard::redirected));
  if (info.kind == FileKind::special) return fail(refusal(Hazard::special));
  // Checked before the mode changes, because a privileged process could also change another user's
  // entry.
  if (info.uid != ::geteuid()) return fail(os_error(EPERM, "the entry belongs to another user"));
  // A folder needs its execute bit to be entered, a file gets none.
  if (::fchmod(fd, info.is_directory() ? 0700 : 0600) != 0) return fail(last_os_error());
  return {};
}

}  // namespace qor::platform
