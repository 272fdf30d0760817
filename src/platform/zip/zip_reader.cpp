/*
 * Opens a zip archive over a borrowed descriptor, describes its entries and reads their data with
 * checks. Opening runs the end-record check first, lets libzip parse the checked copies, and keeps
 * the local header offsets and differing names for later. From then on libzip supplies only
 * metadata; entry data comes through pread and, where deflated, zlib. Before a reader is made, the
 * entry's local header is compared with its central record. The reader counts and checksums what
 * it hands out, so an entry is verified only once a read into a non-empty buffer returns 0. The
 * descriptor must stay open while the archive or a reader is in use.
 */
#include "platform/zip/zip_reader.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/zip/libzip_calls.hpp"
#include "platform/zip/zip_crc.hpp"
#include "platform/zip/zip_end_records.hpp"
#include "platform/zip/zip_fd_source.hpp"
#include "platform/zip/zip_io.hpp"

namespace qor::platform {
namespace {

using zipio::libzip;

// Compressed data is read in pieces of this size.
constexpr std::size_t kInputChunk = 64 * 1024;

constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// File offsets are signed, so a larger value would turn negative in pread_full's cast; positions
// are tested against this before they are used.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

// Works from the last byte down, so that the first ends up lowest: the hex bytes 50 4b 03 04 give
// 0x04034b50, the local signature. A size above 8 would push bytes out of the result.
std::uint64_t le(const unsigned char* p, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Takes its text from errno, so call it before anything else can change errno.
Error read_error() { return Error(ZipErrorKind::io, std::string("Read error: ") + std::strerror(errno)); }

std::string method_name(std::uint16_t method) {
  switch (method) {
    case 1: return "shrink";
    case 6: return "implode";
    case 9: return "deflate64";
    case 12: return "bzip2";
    case 14: return "lzma";
    case 93: return "zstd";
    case 95: return "xz";
    case 98: return "ppmd";
    default: return "unknown";
  }
}

Error entry_error(ZipErrorKind kind, const std::string& what, const std::string& name) {
  return Error(kind, what + ": " + name);
}

}  // namespace

// A Unix host's mode is the upper 16 bits: attributes of 0x81A40000 give 0100644. Attributes of
// zero count as no mode for every host, so the result is nullopt and not a mode of 0.
std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  if (host_system == kZipHostUnix) return external_attributes >> 16;
  if (host_system == kZipHostDos) {
    std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
    if (external_attributes & 0x01) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

ZipModeKind ZipEntry::mode_kind() const {
  const std::optional<std::uint32_t> mode = unix_mode();
  if (!mode) return ZipModeKind::plain;
  // Links are tested first because their type bits also meet the next mask: 0120777 & 0070000 is
  // 0020000, which would make a link special.
  if ((*mode & 0120000) == 0120000) return ZipModeKind::link;
  if ((*mode & 0070000) != 0) return ZipModeKind::special;
  if ((*mode & 07000) != 0) return ZipModeKind::set_id;
  return ZipModeKind::plain;
}

// ---- archive ----

struct ZipArchive::State {
  zip_t* za = nullptr;
  // Borrowed from the caller of open(); the destructor leaves it open.
  int fd = -1;
  // What the end-record check read; libzip reads these copies while it opens the archive.
  std::vector<zipio::CheckedBytes> checked;
  // Each entry's local header, by index.
  std::vector<std::uint64_t> local_offsets;
  // The stored names of the central records where libzip presents another name (a NUL turned
  // into a space, a Unicode path field), for the comparison with the local header's; elsewhere
  // libzip's raw name is the stored one.
  std::unordered_map<std::uint64_t, std::string> stored_names;
  // The body runs before the members are destroyed, so the checked vector still exists while
  // libzip gives up the source that points at it.
  ~State() {
    if (za != nullptr) libzip().discard(za);
  }

  // Where the entry's data starts, once its local header is found to name the same file as its
  // central record. Only the local name and extra-field lengths are used besides: sizes, CRC and
  // method always come from the central directory.
  Result<std::uint64_t> data_offset(const ZipEntry& e) const {
    // The index must come from this archive: open() made sure that local_offsets has one element
    // for each entry libzip lists.
    auto stored = stored_names.find(e.index);
    const std::string& central = stored != stored_names.end() ? stored->second : e.raw_name;
    // The header and the name it should hold, in one read.
    const std::uint64_t at = local_offsets[e.index];
    std::string header(kLocalHeaderSize + central.size(), '\0');
    // An offset too near the top of the range counts as a read of no bytes, so it ends as a
    // missing local header. kNoLocalOffset, with all bits set, takes this way too.
    const std::int64_t got = at > kMaxOffset - header.size() ? 0 : zipio::pread_full(fd, header.data(), header.size(), at);
    if (got < 0) return fail(read_error());
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (got < static_cast<std::int64_t>(kLocalHeaderSize) || le(h, 4) != kLocalSignature) {
      return fail(entry_error(ZipErrorKind::local_header, "entry has no local header", e.name));
    }
    const std::uint64_t name_size = le(h + 26, 2), extra_size = le(h + 28, 2);
    // A file that ends inside the name fails here as well, since the read then comes back shorter
    // than the header and name together.
    if (name_size != central.size() || static_cast<std::uint64_t>(got) != header.size() ||
        std::string_view(header).substr(kLocalHeaderSize) != central) {
      return fail(entry_error(ZipErrorKind::local_header, "entry's local header names another file", e.name));
    }
    // With a 5-byte name and 28 bytes of extra fields, the data starts 63 bytes past the header's
    // offset. The sum cannot wrap, as the offset was held below kMaxOffset and both lengths have
    // 16 bits; raw_read() tests whether the result is still a usable file offset.
    return at + kLocalHeaderSize + name_size + extra_size;
  }
};

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(int fd, const ZipLimits& limits, ZipRefusal& refusal) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(ZipErrorKind::io, std::strerror(errno)));
  // This one size goes to both the check and the libzip source, so both work on the same range
  // even if the file grows.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  QOR_TRY(zipio::CheckedEnd end, zipio::check_end_records(fd, size, limits, refusal));
  auto state = std::make_unique<State>();
  // The source keeps a pointer to the checked vector, so that vector lives in the heap-allocated
  // State, whose address stays the same when the ZipArchive is moved.
  state->fd = fd;
  state->checked = std::move(end.bytes);
  // Must succeed before the first call through libzip(). If it fails, the State is destroyed with
  // za still null and so makes no libzip call.
  QOR_CHECK(zipio::load_libzip());
  zip_error_t error;
  libzip().error_init(&error);
  zip_source_t* src = zipio::pread_source(fd, size, &state->checked, &error);
  zip_t* za = src ? libzip().open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (za == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    if (src != nullptr) libzip().source_free(src);
    Error e = zipio::to_zip_error(&error);
    libzip().error_fini(&error);
    return fail(std::move(e));
  }
  libzip().error_fini(&error);
  state->za = za;
  // libzip numbers the central records in directory order, as the check walked them.
  const zip_int64_t count = libzip().get_num_entries(za, 0);
  // The loop below pairs records and entries by index alone, so differing counts would attach
  // offsets and names to the wrong entries.
  if (count < 0 || static_cast<std::uint64_t>(count) != end.records.size()) {
    return fail(Error(ZipErrorKind::invalid, "Zip archive inconsistent: libzip lists another number of entries"));
  }
  // The directory is the last of the checked copies. This is only a view of it, so the copies may
  // be cleared only after the loop; names worth keeping are copied into stored_names.
  const std::string_view directory = state->checked.back().bytes;
  state->local_offsets.reserve(end.records.size());
  for (std::uint64_t i = 0; i < end.records.size(); ++i) {
    const zipio::CentralRecord& r = end.records[i];
    state->local_offsets.push_back(r.local_offset);
    const std::string_view stored = directory.substr(r.name_at, r.name_size);
    const char* presented = libzip().get_name(za, i, ZIP_FL_ENC_RAW);
    // The presented name ends at its first NUL while the stored one has an explicit length, so a
    // stored name with a NUL inside always differs and is kept.
    if (presented == nullptr || stored != presented) state->stored_names.emplace(i, stored);
  }
  // Entry data is read from the file itself.
  state->checked.clear();
  state->checked.shrink_to_fit();
  return ZipArchive(std::move(state));
}

std::uint64_t ZipArchive::entry_count() const {
  zip_int64_t n = libzip().get_num_entries(state_->za, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntry> ZipArchive::entry(std::uint64_t index) const {
  if (index >= entry_count()) {
    return fail(Error(ZipErrorKind::index, "no zip entry at index " + std::to_string(index)));
  }
  zip_t* za = state_->za;
  zip_stat_t st;
  libzip().stat_init(&st);
  if (libzip().stat_index(za, index, ZIP_FL_ENC_STRICT, &st) != 0) {
    return fail(zipio::to_zip_error(libzip().get_error(za)));
  }
  // The raw name is fetched apart from the converted one in st, because data_offset() has to
  // compare bytes as stored with those in the local header.
  const char* raw = libzip().get_name(za, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return fail(zipio::to_zip_error(libzip().get_error(za)));
  ZipEntry e;
  e.index = index;
  e.name = st.name != nullptr ? st.name : "";
  e.raw_name = raw;
  e.size = st.size;
  e.compressed_size = st.comp_size;
  e.crc32 = st.crc;
  e.method = static_cast<std::uint16_t>(st.comp_method);
  e.encrypted = st.encryption_method != ZIP_EM_NONE;
  e.mtime = static_cast<std::int64_t>(st.mtime);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (libzip().file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) {
    return fail(zipio::to_zip_error(libzip().get_error(za)));
  }
  e.host_system = opsys;
  e.external_attributes = attributes;
  return e;
}

// ---- entry reader ----

struct ZipEntryReader::State {
  ZipEntry entry;
  int fd = -1;
  std::uint64_t data_at = 0;   // where the entry's stored bytes start in the file
  // Never exceeds entry.compressed_size, so the subtraction in raw_read() cannot wrap.
  std::uint64_t raw_read_so_far = 0;
  bool deflate = false;
  z_stream z{};
  // Set only after inflateInit2 succeeds, so that the destructor ends only a stream that was
  // started.
  bool z_ready = false;
  std::unique_ptr<unsigned char[]> input;
  bool input_ended = false;   // no more stored bytes
  bool stream_ended = false;  // inflate saw the end of the deflate stream
  // Bytes handed out, never more than entry.size; once equal, the next read runs finish().
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;  // of the bytes handed out
  bool done = false;
  // The first failure, which later reads return again instead of going on with a half-advanced
  // stream.
  std::optional<Error> failure;

  ~State() {
    if (z_ready) inflateEnd(&z);
  }

  Error error(ZipErrorKind kind) const {
    switch (kind) {
      case ZipErrorKind::too_large:
        return entry_error(kind, "entry expands beyond its declared size", entry.name);
      case ZipErrorKind::truncated:
        return entry_error(kind, "entry is shorter than its declared size", entry.name);
      case ZipErrorKind::corrupt:
        return entry_error(kind, "entry has damaged compressed data", entry.name);
      case ZipErrorKind::crc:
        return entry_error(kind, "entry fails its CRC-32 check", entry.name);
      default:
        return entry_error(kind, "entry cannot be read", entry.name);
    }
  }

  // The entry's data as stored: its compressed size of bytes from its data offset, fewer where
  // the file ends first.
  Result<std::size_t> raw_read(void* buf, std::size_t n) {
    // With 100000 stored bytes and 64 KiB pieces, the reads give 65536, then 34464, then 0. The
    // position may be out of range when it is computed, but it is not used until the next test has
    // passed.
    const std::uint64_t left = entry.compressed_size - raw_read_so_far;
    const std::uint64_t at = data_at + raw_read_so_far;
    if (left == 0 || data_at > kMaxOffset || raw_read_so_far > kMaxOffset - data_at) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    const std::int64_t got = zipio::pread_full(fd, buf, want, at);
    if (got < 0) return fail(Error(ZipErrorKind::io, read_error().message + ": " + entry.name));
    raw_read_so_far += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  // Call only when avail_in is 0, because the buffer is overwritten from its start. Getting no
  // bytes means that the compressed size is used up or the file ended early.
  Status fill() {
    QOR_TRY(std::size_t got, raw_read(input.get(), kInputChunk));
    if (got == 0) input_ended = true;
    z.next_in = input.get();
    z.avail_in = static_cast<uInt>(got);
    return {};
  }

  // Inflates into out until at least one byte comes, the stream ends or the input runs out.
  Result<std::size_t> inflate_some(unsigned char* out, std::size_t n) {
    // Needs n of at least 1, since without output room the loop could make no progress. The room
    // is capped because zlib counts it in a uInt, so a larger buffer is filled over several calls.
    z.next_out = out;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
    const uInt start = z.avail_out;
    while (!stream_ended) {
      if (z.avail_in == 0 && !input_ended) QOR_CHECK(fill());
      // Also runs once the input is used up, as zlib may still hold output to deliver. A call that
      // makes no progress is not an error here: the loop asks for more input or, if there is none,
      // breaks below.
      int ret = inflate(&z, Z_NO_FLUSH);
      std::size_t got = start - z.avail_out;
      if (ret == Z_STREAM_END) {
        stream_ended = true;
      } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
        return fail(error(ZipErrorKind::corrupt));
      } else if (ret == Z_MEM_ERROR) {
        return fail(Error(ZipErrorKind::io, "out of memory while inflating: " + entry.name));
      }
      if (got > 0) return got;
      if (z.avail_in == 0 && input_ended) break;
    }
    return std::size_t{0};
  }

  // At the declared size: the data must end here and match its CRC-32. One byte is probed.
  Status finish() {
    unsigned char probe;
    if (!deflate) {
      QOR_TRY(std::size_t more, raw_read(&probe, 1));
      if (more != 0) return fail(error(ZipErrorKind::too_large));
    } else if (!stream_ended) {
      // The last byte of data can come out before inflate has seen the end of the stream. Asking
      // for one more byte makes it read on to that end: a byte means too much data, no byte and no
      // end means a damaged stream. The probe enters neither the count nor the checksum.
      QOR_TRY(std::size_t more, inflate_some(&probe, 1));
      if (more != 0) return fail(error(ZipErrorKind::too_large));
      if (!stream_ended) return fail(error(ZipErrorKind::corrupt));
    }
    if (crc != entry.crc32) return fail(error(ZipErrorKind::crc));
    return {};
  }

  Result<std::size_t> next(void* buf, std::size_t n) {
    // An entry of size 0 gets here on its first read, with crc still 0, so its recorded CRC-32
    // must be 0 too.
    if (produced == entry.size) {
      QOR_CHECK(finish());
      done = true;
      return std::size_t{0};
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, entry.size - produced));
    std::size_t got = 0;
    if (deflate) {
      QOR_TRY(got, inflate_some(static_cast<unsigned char*>(buf), want));
    } else {
      QOR_TRY(got, raw_read(buf, want));
    }
    // The size is not reached yet, so no data means the entry is short: with 10 bytes declared and
    // 7 present, the first call returns 7 and the second fails.
    if (got == 0) return fail(error(ZipErrorKind::truncated));
    crc = zip_crc32(crc, ByteView(static_cast<const std::uint8_t*>(buf), got));
    produced += got;
    return got;
  }
};

// Encryption and method are refused before the local header is read, so those errors come without
// file access. The reader gets its own copy of the entry and the descriptor, and does not refer
// back to the archive.
Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) const {
  QOR_TRY(ZipEntry e, entry(index));
  if (e.encrypted) {
    return fail(entry_error(ZipErrorKind::encrypted, "encrypted zip entry is not supported", e.name));
  }
  if (e.method != kZipStored && e.method != kZipDeflated) {
    return fail(entry_error(ZipErrorKind::method,
                            "unsupported compression method " + std::to_string(e.method) + " (" +
                                method_name(e.method) + ") in zip entry",
                            e.name));
  }
  QOR_TRY(const std::uint64_t data_at, state_->data_offset(e));
  auto s = std::make_unique<ZipEntryReader::State>();
  s->entry = std::move(e);
  s->fd = state_->fd;
  s->data_at = data_at;
  s->deflate = s->entry.method == kZipDeflated;
  if (s->deflate) {
    s->input = std::make_unique<unsigned char[]>(kInputChunk);
    // Negative window bits select raw deflate, since zip entries carry no zlib header or trailer.
    if (inflateInit2(&s->z, -MAX_WBITS) != Z_OK) {
      return fail(Error(ZipErrorKind::io, "cannot start inflating: " + s->entry.name));
    }
    s->z_ready = true;
  }
  return ZipEntryReader(std::move(s));
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

const ZipEntry& ZipEntryReader::entry() const { return state_->entry; }

Result<std::size_t> ZipEntryReader::read(void* buf, std::size_t n) {
  State& s = *state_;
  if (s.failure) return fail(*s.failure);
  // A request for 0 bytes returns 0 without running the end check, so that 0 does not mean the
  // entry is complete.
  if (s.done || n == 0) return std::size_t{0};
  auto r = s.next(buf, n);
  if (!r) s.failure = r.error();
  return r;
}

// Expects a reader nothing has been read from, since the result is sized for the whole entry. The
// limit is tested before the buffer is allocated. For a 5-byte entry, one or more reads fill the 5
// bytes, then a read into sink runs finish() and returns 0, which ends the loop.
Result<std::string> ZipEntryReader::read_all(std::uint64_t max_size) {
  const ZipEntry& e = state_->entry;
  if (e.size > max_size) {
    return fail(entry_error(ZipErrorKind::too_large,
                            "entry exceeds " + std::to_string(max_size) + " bytes", e.name));
  }
  std::string out(static_cast<std::size_t>(e.size), '\0');
  std::size_t at = 0;
  for (;;) {
    char sink;
    // Past the declared size a one-byte buffer only serves the end check.
    char* dst = at < out.size() ? out.data() + at : &sink;
    std::size_t room = at < out.size() ? out.size() - at : 1;
    QOR_TRY(std::size_t got, read(dst, room));
    if (got == 0) break;
    at += got;
  }
  return out;
}

}  // namespace qor::platform
