#pragma once
// Writing zip archives with libzip: stored or deflated entries with a given time and Unix mode
// (host Unix, mode in the upper 16 bits of the external attributes), and folders. Entry data is
// pulled when the archive is finished, so a large file is streamed from its descriptor and never
// held in memory; entries of 4 GiB and more, and archives of more than 65,535 entries, get the
// Zip64 records they need.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::platform {

enum class ZipMethod { stored, deflated };

struct ZipEntryOptions {
  ZipMethod method = ZipMethod::stored;
  std::int64_t mtime = 0;    // seconds since the epoch; written as DOS date and time (local zone)
  std::uint32_t mode = 0644; // permission bits; the file type is added from the entry's kind
};

class ZipWriter {
 public:
  // Writes the archive to this descriptor from offset 0, truncating it first; the descriptor
  // stays the caller's and must stay open until finish() returns.
  static Result<ZipWriter> create(int fd);
  // Creates a new file (it must not exist; a link is not followed) and writes the archive there.
  static Result<ZipWriter> create_new(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Dropping an unfinished writer writes nothing more.
  ~ZipWriter();

  // An entry with these bytes (copied).
  Status add_bytes(std::string_view name, std::string_view data, const ZipEntryOptions& options);
  // An entry with the content of a regular file, read from its start to the size it has now.
  // The descriptor is duplicated (so the caller may close it) and held until finish().
  Status add_file(std::string_view name, int fd, const ZipEntryOptions& options);
  // A folder entry; a "/" is appended to the name when missing. The method is ignored.
  Status add_folder(std::string_view name, const ZipEntryOptions& options);

  // Writes every entry and the central directory. An archive without entries is written as the
  // bare end record. The writer cannot be used afterwards.
  Status finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::platform
