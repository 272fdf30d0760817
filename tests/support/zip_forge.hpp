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

// The bytes of a zip file holding these entries in this order.
inline std::string forge_zip(const std::vector<ForgeEntry>& entries) {
  using namespace forge_detail;
  constexpr std::uint64_t k32 = 0xffffffffu;
  std::string out, cd;
  bool any64 = false;
  for (const ForgeEntry& e : entries) {
    std::string payload = e.payload ? *e.payload : e.method == 8 ? deflate_raw(e.data) : e.data;
    std::uint64_t size = e.size.value_or(e.data.size());
    std::uint64_t csize = e.compressed_size.value_or(payload.size());
    std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    std::uint64_t offset = out.size();
    bool z64 = e.zip64 || size >= k32 || csize >= k32 || offset >= k32;
    any64 = any64 || z64;
    std::uint16_t version = z64 ? 45 : 20;
    const std::string& lname = e.local_name ? *e.local_name : e.name;

    std::string lextra;
    if (z64) {
      put16(lextra, 0x0001);
      put16(lextra, 16);
      put64(lextra, size);
      put64(lextra, csize);
    }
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
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.external_attributes);
    put32(cd, z64 ? k32 : offset);
    cd += e.name;
    cd += cextra;
  }
  std::uint64_t cd_offset = out.size();
  std::uint64_t count = entries.size();
  out += cd;
  bool eocd64 = any64 || count >= 0xffff || cd_offset >= k32 || cd.size() >= k32;
  if (eocd64) {
    std::uint64_t at = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, at);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, eocd64 ? 0xffff : count);
  put16(out, eocd64 ? 0xffff : count);
  put32(out, eocd64 ? k32 : cd.size());
  put32(out, eocd64 ? k32 : cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace qor::test
