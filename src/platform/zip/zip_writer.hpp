#pragma once
// Writing zip archives (deflating with zlib): stored or deflated entries with a given time and
// Unix mode (host Unix, mode in the upper 16 bits of the external attributes), and folders. Each
// entry is written when it is added, its source streamed through in pieces, so a large file is
// never held in memory and the writer keeps no descriptor but its archive's; only the central
// directory grows with the entries until finish() writes it. Entries of 4 GiB and more, offsets
// past 4 GiB and archives of 65,535 entries or more get the Zip64 records they need. Names are
// taken as bytes; a valid non-ASCII UTF-8 name is flagged as UTF-8.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "platform/zip/zip_crc.hpp"

namespace qor::platform {

enum class ZipMethod { stored, deflated };

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::stored;
  // Seconds since the epoch; written as DOS date and time in the local zone, kept to the years
  // the format holds: a time before 1980 there (the epoch, in every zone) is 1980-01-01 00:00:00.
  std::int64_t mtime = 0;
  std::uint32_t mode = 0644; // permission bits; the file type is added from the entry's kind
};

class ZipWriter {
 public:
  // Writes the archive to this descriptor from offset 0, truncating it now. The writer works on
  // a duplicate of the descriptor, so the caller may close its own at any time.
  static Result<ZipWriter> create(int fd);
  // Creates a new file (it must not exist; a link is not followed) and writes the archive there.
  static Result<ZipWriter> create_new(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Dropping an unfinished writer writes nothing more: what it wrote is not a readable archive.
  ~ZipWriter();

  // The add calls refuse a name already added. A failed add leaves the archive as it was before
  // the call, and the writer usable.

  // An entry with these bytes.
  Status add_bytes(std::string_view name, std::string_view data, const ZipEntryOptions& options);
  // An entry with the content of a regular file, read with pread from its start to the size it
  // has now, during this call; the descriptor is not kept.
  Status add_file(std::string_view name, int fd, const ZipEntryOptions& options);
  // A stored entry of the first size bytes of a regular file whose CRC-32 the caller has already
  // computed (while hashing the file, say). The bytes are copied inside the kernel where the file
  // systems allow it, so they never pass through this process; the method is ignored. A file
  // shorter than size fails. The CRC-32 is written as given: a wrong one makes an entry that
  // every reader refuses.
  Status add_stored_file(std::string_view name, int fd, std::uint64_t size, std::uint32_t crc,
                         const ZipEntryOptions& options);
  // Writes the central directory and the end records. An archive without entries is the bare
  // end record. The writer cannot be used afterwards.
  Status finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::platform
