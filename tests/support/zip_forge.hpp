#pragma once
// Writes zip files byte by byte so tests can make archives no zip tool would: lying sizes and
// CRCs, duplicate or hostile names, unsupported methods, the encryption flag, link and FIFO
// modes, local headers that disagree with the central directory, deflate bombs, Zip64 records.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

struct ForgeEntry {
  std::string name;                  // stored as these exact bytes (NUL, "..", "\\" allowed)
  std::string data;                  // the expanded content
  std::uint16_t method = 0;          // 0 stores data, 8 deflates it, any other writes data as is
  std::optional<std::string> payload{};          // exact bytes after the local header instead
  std::optional<std::uint64_t> size{};           // declared expanded size (default data.size())
  std::optional<std::uint64_t> compressed_size{};  // declared (default the payload's size)
  std::optional<std::uint32_t> crc{};            // declared CRC-32 (default that of data)
  std::uint16_t flags = 0;           // general-purpose flags: 0x0001 encrypted, 0x0800 UTF-8
  std::uint8_t host = 3;             // version made by, upper byte: 0 DOS, 3 Unix
  std::uint32_t external_attributes = 0100644u << 16;
  std::optional<std::string> local_name{};  // a different name in the local header
  std::optional<std::uint16_t> local_method{};  // a different method in the local header
  bool zip64 = false;                // force the Zip64 extra field
  std::string central_extra{};       // extra fields of the central record, after any Zip64 one
  std::string central_comment{};     // the central record's comment
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1;

  ForgeEntry& mode(std::uint32_t unix_mode) {
    host = 3;
    external_attributes = unix_mode << 16;
    return *this;
  }
};

inline constexpr std::uint16_t kForgeEncrypted = 0x0001;
inline constexpr std::uint16_t kForgeUtf8 = 0x0800;

namespace forge_detail {

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Streams chunks of input through raw deflate; next(buf) returns the next piece (empty = end).
template <class Next>
std::string deflate_stream(Next next) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  unsigned char buf[65536];
  for (;;) {
    std::string_view piece = next();
    int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    int ret;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      ret = deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace forge_detail

// Raw deflate (no zlib header) of data, as zip entries hold it.
inline std::string deflate_raw(std::string_view data) {
  bool given = false;
  return forge_detail::deflate_stream([&]() -> std::string_view {
    if (given || data.empty()) return {};
    given = true;
    return data;
  });
}

// Raw deflate of n zero bytes, made without holding them: a small bomb for large n.
inline std::string deflate_zeros(std::uint64_t n) {
  static const std::string zeros(1 << 20, '\0');
  std::uint64_t left = n;
  return forge_detail::deflate_stream([&]() -> std::string_view {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= take;
    return std::string_view(zeros.data(), take);
  });
}

inline std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// One entry as forged: its local header with its data, and its central-directory record.
struct ForgedEntry {
  std::string local;
  std::string central;
  bool zip64 = false;
};

// The entry's bytes when its local header starts at `offset`.
inline ForgedEntry forge_entry(const ForgeEntry& e, std::uint64_t offset) {
  using namespace forge_detail;
  constexpr std::uint64_t k32 = 0xffffffffu;
  ForgedEntry f;
  std::string payload = e.payload ? *e.payload : e.method == 8 ? deflate_raw(e.data) : e.data;
  std::uint64_t size = e.size.value_or(e.data.size());
  std::uint64_t csize = e.compressed_size.value_or(payload.size());
  std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
  bool z64 = e.zip64 || size >= k32 || csize >= k32 || offset >= k32;
  f.zip64 = z64;
  std::uint16_t version = z64 ? 45 : 20;
  const std::string& lname = e.local_name ? *e.local_name : e.name;

  std::string lextra;
  if (z64) {
    put16(lextra, 0x0001);
    put16(lextra, 16);
    put64(lextra, size);
    put64(lextra, csize);
  }
  std::string& out = f.local;
  put32(out, 0x04034b50);
  put16(out, version);
  put16(out, e.flags);
  put16(out, e.local_method.value_or(e.method));
  put16(out, e.dos_time);
  put16(out, e.dos_date);
  put32(out, crc);
  put32(out, z64 ? k32 : csize);
  put32(out, z64 ? k32 : size);
  put16(out, lname.size());
  put16(out, lextra.size());
  out += lname;
  out += lextra;
  out += payload;

  std::string cextra;
  if (z64) {
    put16(cextra, 0x0001);
    put16(cextra, 24);
    put64(cextra, size);
    put64(cextra, csize);
    put64(cextra, offset);
  }
  cextra += e.central_extra;
  std::string& cd = f.central;
  put32(cd, 0x02014b50);
  put16(cd, (std::uint32_t{e.host} << 8) | version);
  put16(cd, version);
  put16(cd, e.flags);
  put16(cd, e.method);
  put16(cd, e.dos_time);
  put16(cd, e.dos_date);
  put32(cd, crc);
  put32(cd, z64 ? k32 : csize);
  put32(cd, z64 ? k32 : size);
  put16(cd, e.name.size());
  put16(cd, cextra.size());
  put16(cd, e.central_comment.size());
  put16(cd, 0);  // disk
  put16(cd, 0);  // internal attributes
  put32(cd, e.external_attributes);
  put32(cd, z64 ? k32 : offset);
  cd += e.name;
  cd += cextra;
  cd += e.central_comment;
  return f;
}

// The end records field by field, so that tests can make them lie. With zip64 a Zip64 end
// record and its locator come first, and the classic record holds the sentinels.
struct ForgeEnd {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;    // of the central directory
  std::uint64_t offset = 0;  // of the central directory
  bool zip64 = false;
  std::optional<std::uint64_t> entries_on_disk{};  // default: entries
  std::uint32_t disk = 0;            // this disk, in both records
  std::uint32_t directory_disk = 0;  // the disk where the directory starts, in both records
  std::string comment{};
  std::optional<std::uint16_t> comment_length{};  // default: the comment's size
  // Zip64 only: where the locator says the Zip64 record is (default: where it is written), the
  // locator's disk fields, and classic-record values to write instead of the sentinels.
  std::optional<std::uint64_t> zip64_at{};
  std::uint32_t locator_disk = 0;
  std::uint32_t total_disks = 1;
  std::optional<std::uint16_t> classic_entries{};
  std::optional<std::uint32_t> classic_size{};
};

// The end records written at `at` (the offset just past the central directory).
inline std::string forge_end(const ForgeEnd& e, std::uint64_t at) {
  using namespace forge_detail;
  constexpr std::uint64_t k32 = 0xffffffffu;
  std::string out;
  const std::uint64_t on_disk = e.entries_on_disk.value_or(e.entries);
  if (e.zip64) {
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, e.disk);
    put32(out, e.directory_disk);
    put64(out, on_disk);
    put64(out, e.entries);
    put64(out, e.size);
    put64(out, e.offset);
    put32(out, 0x07064b50);
    put32(out, e.locator_disk);
    put64(out, e.zip64_at.value_or(at));
    put32(out, e.total_disks);
  }
  put32(out, 0x06054b50);
  put16(out, e.disk);
  put16(out, e.directory_disk);
  put16(out, e.zip64 ? e.classic_entries.value_or(0xffff) : on_disk);
  put16(out, e.zip64 ? e.classic_entries.value_or(0xffff) : e.entries);
  put32(out, e.zip64 ? e.classic_size.value_or(k32) : e.size);
  put32(out, e.zip64 ? k32 : e.offset);
  put16(out, e.comment_length.value_or(e.comment.size()));
  out += e.comment;
  return out;
}

// The local headers (with their data) and the central directory of these entries, in this
// order, without end records.
struct ForgedParts {
  std::string body;
  std::string directory;
  std::uint64_t count = 0;
  bool zip64 = false;  // some entry needed Zip64 fields
};

inline ForgedParts forge_parts(const std::vector<ForgeEntry>& entries) {
  ForgedParts p;
  for (const ForgeEntry& e : entries) {
    ForgedEntry f = forge_entry(e, p.body.size());
    p.zip64 = p.zip64 || f.zip64;
    p.body += f.local;
    p.directory += f.central;
    ++p.count;
  }
  return p;
}

// The parts with end records that tell the truth about them, after `change`.
template <class Change>
std::string forge_archive(const ForgedParts& p, Change change) {
  constexpr std::uint64_t k32 = 0xffffffffu;
  ForgeEnd end{.entries = p.count, .size = p.directory.size(), .offset = p.body.size()};
  end.zip64 = p.zip64 || end.entries >= 0xffff || end.offset >= k32 || end.size >= k32;
  change(end);
  return p.body + p.directory + forge_end(end, p.body.size() + p.directory.size());
}

// The bytes of a zip file holding these entries in this order.
inline std::string forge_zip(const std::vector<ForgeEntry>& entries) {
  return forge_archive(forge_parts(entries), [](ForgeEnd&) {});
}

}  // namespace qor::test
