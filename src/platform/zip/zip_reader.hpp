#pragma once
// Reading zip archives: the end records are read and checked here first, then libzip parses the
// central directory, and entry data is read from the file and inflated here with zlib, so that no
// entry ever yields more than its declared size, every CRC-32 is checked by us, and an entry's
// local header must name the file its central record names.
//
// Opening refuses, before libzip reads the central directory into memory, an archive that counts
// more entries than the caller allows (kind `too_many_entries`), a central directory larger than
// its count and the caller's name limits allow, one that does not hold the records its end record counts, more than one end
// record leading to a directory, and a damaged or multi-disk end record (kind `invalid`).
//
// What libzip (1.7) does with what it reads, which is what reaches the package readers:
// - Opening also refuses a name whose language-encoding flag is set but which is not valid
//   UTF-8 (kind `invalid`). Read failures are kind `io`.
// - The archive is opened without ZIP_CHECKCONS: two records with the same name are both listed
//   (each under its own index), so the readers apply their own duplicate rules. Names, sizes, CRC
//   and method always come from the central directory. Entries may share or overlap data; each
//   read is still bounded by its own declared size.
// - Opening an entry reads its local header: it must carry the local signature and the same
//   stored name bytes as the central record (kind `local_header`), so that no other zip tool
//   finds another file under that data; its other fields are not compared, and its name and
//   extra-field lengths place the data.
// - A NUL byte inside a stored name is turned into a space by libzip; no name reaches a caller
//   with a NUL in it, and "/", "\" and "." bytes are never changed.
// - When an Info-ZIP Unicode path extra field (0x7075) carries a CRC matching the stored name,
//   libzip replaces the name with the UTF-8 name of that field (both `name` and `raw_name`).
// - Sizes are the Zip64 values where present; an archive may hold more than 65,535 entries.
// - Modification times are DOS date and time read in the local time zone.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor::platform {

// Why a zip operation failed, so that each package reader can give its own message: the kind of
// every zip Error, whose text is short. The count of an archive refused as too_many_entries is
// told through ZipRefusal.
enum class ZipErrorKind {
  invalid,    // not a readable zip archive, or an entry libzip cannot open
  io,         // a read of the archive file failed
  encrypted,  // the entry is encrypted
  method,     // the entry uses a compression method other than stored (0) and deflate (8)
  too_large,  // the entry holds more bytes than its declared size
  truncated,  // the entry holds fewer bytes than its declared size
  corrupt,    // the deflate data is damaged
  crc,        // the bytes do not match the entry's CRC-32
  index,      // no entry has this index
  too_many_entries,  // the archive counts more entries than the caller allows
  local_header,      // the entry's local header is missing or names another file
};

// The host systems of the version-made-by field that name a mode.
inline constexpr std::uint8_t kZipHostDos = 0;
inline constexpr std::uint8_t kZipHostUnix = 3;

// What an entry's Unix mode says it is: a plain file (or no mode at all), a symbolic link, another
// file type (folder, FIFO, device, socket), or a regular file with a set-user-id, set-group-id or
// sticky bit.
enum class ZipModeKind { plain, link, special, set_id };

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;

// One entry as the central directory records it.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;      // decoded: UTF-8 when the entry's UTF-8 flag is set, else CP437 to UTF-8
  std::string raw_name;  // the stored name bytes, undecoded
  std::uint64_t size = 0;             // expanded (uncompressed) size
  std::uint64_t compressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;           // 0 stored, 8 deflate, anything else is refused on open
  bool encrypted = false;             // general-purpose flag bit 0 or another encryption marker
  std::uint8_t host_system = 0;       // upper byte of version made by (0 DOS, 3 Unix, ...)
  std::uint32_t external_attributes = 0;
  std::int64_t mtime = 0;             // seconds since the epoch

  // The entry's Unix mode as the zip format defines it: none when the external attributes are 0;
  // for Unix hosts their upper 16 bits; for DOS hosts 0o040775 for a directory (bit 0x10) and
  // 0o100664 otherwise, kept to the bits of 0o555 when the read-only bit 0x01 is set; none for
  // every other host.
  std::optional<std::uint32_t> unix_mode() const;
  ZipModeKind mode_kind() const;
};

class ZipEntryReader;

// What one kind of archive may hold, checked from its end records and its central directory's
// record lengths before libzip reads the directory into memory: the most records, and how many
// bytes their names may take. Besides the names a directory may hold each record's fixed 46
// bytes, kZipExtraAllowance bytes of extra fields and comments per record on average and
// kZipExtraFieldsPerRecord extra fields, with room for one odd record of the largest size the
// format allows. What a directory costs in memory then follows the reader's own limits, not the
// archive's word.
struct ZipLimits {
  std::uint64_t max_entries = 0;
  // All names together. A reader whose signed manifest lists every name passes what the
  // manifest's cap lets it list.
  std::uint64_t max_name_bytes = std::numeric_limits<std::uint64_t>::max();
  // The names' average length, for the records an archive counts.
  std::uint64_t max_average_name_bytes = 1024;
};

// Real writers give a record a Zip64 field, a timestamp, an owner or an NTFS time: a few fields
// and a few dozen bytes.
inline constexpr std::uint64_t kZipExtraAllowance = 64;
inline constexpr std::uint64_t kZipExtraFieldsPerRecord = 3;

// An open archive over a descriptor the caller has already opened and checked. The descriptor
// stays the caller's: it is read with pread (its file offset is never moved), never closed
// here, and must stay open while the archive and its readers are alive.
// What opening an archive learnt of one it refused.
struct ZipRefusal {
  // The entries an end record counted when that put the archive over its limit
  // (too_many_entries); 0 otherwise.
  std::uint64_t entries = 0;
};

class ZipArchive {
 public:
  // Every reader passes the most entries its archives may hold, and what their names may take;
  // an archive counting more entries, or whose central directory is larger than that many
  // entries may fill, is refused from its end records, before its central directory is read.
  static Result<ZipArchive> open(int fd, const ZipLimits& limits, ZipRefusal& refusal);
  static Result<ZipArchive> open(int fd, const ZipLimits& limits) {
    ZipRefusal refusal;
    return open(fd, limits, refusal);
  }
  // Names of 1 KiB on average.
  static Result<ZipArchive> open(int fd, std::uint64_t max_entries) { return open(fd, ZipLimits{max_entries}); }

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Number of entries (central-directory records).
  std::uint64_t entry_count() const;
  // The record at this index (0 to entry_count() - 1).
  Result<ZipEntry> entry(std::uint64_t index) const;
  // Opens the entry for reading; refuses an encrypted entry first, then any method other than
  // stored and deflate, then a local header that is missing or names another file. One archive
  // may have several readers open, used from one thread; no reader may outlive its archive.
  Result<ZipEntryReader> open_entry(std::uint64_t index) const;

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Streams one entry's expanded bytes. It yields exactly the declared size and no more: the call
// after the last byte checks that the data ends there (probing one byte further, never handed
// out) and that the CRC-32 matches, and returns 0 only when both hold. Any failure is sticky.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  const ZipEntry& entry() const;
  // Reads up to n bytes into buf; 0 (for n > 0) means the entry ended and was verified.
  Result<std::size_t> read(void* buf, std::size_t n);
  // Reads the whole entry into memory; refuses (too_large) an entry declared above max_size
  // before reading anything.
  Result<std::string> read_all(std::uint64_t max_size);

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::platform
