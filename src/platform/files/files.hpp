#pragma once
// Files relative to an open folder: every open is no-follow and described from its descriptor,
// creation is exclusive, renames can refuse to replace, and nothing blocks on a FIFO.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/files/file_info.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

enum class Access { read, write, read_write };

struct OpenFile {
  UniqueFd fd;
  FileInfo info;  // read from the descriptor, so it describes the file actually opened
};

// Opens name in dir without following a link and without blocking on a FIFO or device, then
// describes the descriptor. A link fails as redirected.
Result<OpenFile> open_at(int dir, std::string_view name, Access access = Access::read);

// open_at that accepts only a regular file: a link or mount point is refused as redirected, a
// FIFO, socket or device as special; a folder fails with EISDIR. Sparse files and link counts
// are left to the caller through info.
Result<OpenFile> open_regular_at(int dir, std::string_view name, Access access = Access::read);

// Creates name in dir for writing (Access::read_write: reading too); fails with EEXIST when the
// name is taken, even by a link.
Result<UniqueFd> create_new_at(int dir, std::string_view name, mode_t mode = 0600, Access access = Access::write);

// Renames, replacing a file at the target (rename(2) semantics).
Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Renames a file or a folder only when the target name is free: EEXIST otherwise, also for an
// empty folder.
Status rename_noreplace_at(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Gives the file from another name; a link at from is linked itself, never followed.
Status link_at(int from_dir, std::string_view from, int to_dir, std::string_view to);

// Removes a name that is not a folder.
Status remove_file_at(int dir, std::string_view name);

// Writes every byte, retrying interrupted and short writes.
Status write_all(int fd, std::string_view bytes);

// Reads until end of file or limit bytes, whichever comes first. Callers that must detect a file
// longer than a bound ask for one byte more.
Result<std::string> read_up_to(int fd, std::size_t limit);
// The same for a regular file that a look at the descriptor gave `length` bytes: one read while
// it still has them (a short read that ends exactly there is its end), the bytes beyond read as
// above when it has grown.
Result<std::string> read_up_to(int fd, std::size_t limit, std::uint64_t length);

// Flushes a file or a folder (fsync).
Status sync_fd(int fd);

// Flushes the whole file system holding fd (syncfs): one call that commits a batch of writes.
Status sync_filesystem(int fd);

// Bytes available to this user on the file system holding fd.
Result<std::uint64_t> free_space(int fd);

// Restricts a folder to 0700 or a regular file to 0600. The entry must belong to this process's
// user (geteuid); anything else is refused.
Status secure_owner_only(int fd);

}  // namespace qor::platform
