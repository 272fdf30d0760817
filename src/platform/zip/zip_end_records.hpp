#pragma once
// The end records of a zip archive, read and checked before libzip sees the archive (private to
// the zip layer). libzip (1.7) reads a whole central directory into memory before anyone can
// count its entries; it tries every end-record signature in the last 64 KiB of the file; and for
// an archive without Zip64 records it goes on reading records past the count its end record
// gives (a workaround for writers that stored the count modulo 65,536), or past the directory's
// stated size when a record overruns it. So the check:
// - finds every end record libzip would try, and refuses the archive when any of them counts more
//   entries than the caller allows;
// - accepts exactly one end record whose directory starts with a central-directory record, bounds
//   that directory's size by its count and the caller's limits, and walks it record by record: it
//   must hold the records its end record counts and end where it says, and its names, extra
//   fields and comments must keep within the limits;
// - hands back the bytes it checked. libzip reads those copies while it opens the archive, and
//   nothing else, so a file changed in the meantime cannot show libzip another directory.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/zip/zip_reader.hpp"

namespace qor::platform::zipio {

// Bytes read from the archive file at an offset.
struct CheckedBytes {
  std::uint64_t at = 0;
  std::string bytes;
};

struct DirectoryBounds {
  std::uint64_t name_bytes = 0;
  std::uint64_t other_bytes = 0;  // extra fields and comments
  std::uint64_t extra_fields = 0;
};

// Where one central record's entry lies: its local header (the Zip64 value where the record
// gives one; kNoLocalOffset where its Zip64 field lacks it) and its stored name, as a place in
// the directory's bytes.
struct CentralRecord {
  std::uint64_t local_offset = 0;
  std::uint64_t name_at = 0;
  std::uint16_t name_size = 0;
};

inline constexpr std::uint64_t kNoLocalOffset = ~std::uint64_t{0};

struct CheckedEnd {
  std::uint64_t entries = 0;  // records in the central directory
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_size = 0;
  std::vector<CheckedBytes> bytes;  // the last 64 KiB, the Zip64 end record, the directory (last)
  std::vector<CentralRecord> records;  // in directory order, as libzip numbers its entries
};

// What that many records may hold under the limits, besides their fixed 46 bytes each: the names
// the limits allow (at most their total, at most their average per record, and room for one name
// of the greatest length), extra fields and comments of kZipExtraAllowance bytes per record on
// average and one record's of the greatest size, and kZipExtraFieldsPerRecord extra fields per
// record on average (real records carry a few). libzip keeps every name, extra field and comment
// in memory, each extra field apart: so what it holds for a directory stays within what the
// reader's own limits need.
DirectoryBounds directory_bounds(const ZipLimits& limits, std::uint64_t entries);

// The largest central directory that many records may fill under the limits.
std::uint64_t max_directory_size(const ZipLimits& limits, std::uint64_t entries);

// Checks the end records of the file behind fd, of file_size bytes (read with pread); the count of
// an archive refused for its entries goes into refusal.
Result<CheckedEnd> check_end_records(int fd, std::uint64_t file_size, const ZipLimits& limits,
                                     ZipRefusal& refusal);

}  // namespace qor::platform::zipio
