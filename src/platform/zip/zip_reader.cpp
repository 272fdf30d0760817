#include "platform/zip/zip_reader.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/zip/libzip_calls.hpp"
#include "platform/zip/zip_end_records.hpp"
#include "platform/zip/zip_fd_source.hpp"

namespace qor::platform {
namespace {

using zipio::libzip;

// Compressed data is pulled from libzip in pieces of this size.
constexpr std::size_t kInputChunk = 64 * 1024;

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
  if ((*mode & 0120000) == 0120000) return ZipModeKind::link;
  if ((*mode & 0070000) != 0) return ZipModeKind::special;
  if ((*mode & 07000) != 0) return ZipModeKind::set_id;
  return ZipModeKind::plain;
}

// ---- archive ----

struct ZipArchive::State {
  zip_t* za = nullptr;
  // What the end-record check read; libzip reads these copies while it opens the archive.
  std::vector<zipio::CheckedBytes> checked;
  ~State() {
    if (za != nullptr) libzip().discard(za);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(int fd, const ZipLimits& limits, ZipRefusal& refusal) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(ZipErrorKind::io, std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  QOR_TRY(zipio::CheckedEnd end, zipio::check_end_records(fd, size, limits, refusal));
  auto state = std::make_unique<State>();
  state->checked = std::move(end.bytes);
  QOR_CHECK(zipio::load_libzip());
  zip_error_t error;
  libzip().error_init(&error);
  zip_source_t* src = zipio::pread_source(fd, size, &state->checked, &error);
  zip_t* za = src ? libzip().open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  // Entry data is read from the file itself.
  state->checked.clear();
  state->checked.shrink_to_fit();
  if (za == nullptr) {
    if (src != nullptr) libzip().source_free(src);
    Error e = zipio::to_zip_error(&error);
    libzip().error_fini(&error);
    return fail(std::move(e));
  }
  libzip().error_fini(&error);
  state->za = za;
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
  zip_file_t* file = nullptr;
  bool deflate = false;
  z_stream z{};
  bool z_ready = false;
  std::unique_ptr<unsigned char[]> input;
  bool input_ended = false;   // libzip has no more compressed bytes
  bool stream_ended = false;  // inflate saw the end of the deflate stream
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;  // of inflated data; libzip checks stored data's CRC-32 as it reads it
  bool done = false;
  std::optional<Error> failure;

  ~State() {
    if (z_ready) inflateEnd(&z);
    if (file != nullptr) libzip().fclose(file);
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

  // libzip checks the size and CRC-32 of stored data itself when that data ends (even when read
  // raw), so stored bytes are not summed a second time here; its verdicts get the same kinds and
  // texts as ours.
  Error file_error() {
    zip_error_t* z = libzip().file_get_error(file);
    switch (libzip().error_code_zip(z)) {
      case ZIP_ER_CRC:
        return error(ZipErrorKind::crc);
      case ZIP_ER_INCONS:
      case ZIP_ER_EOF:
        return error(ZipErrorKind::truncated);
      default: {
        Error e = zipio::to_zip_error(z);
        e.message += ": " + entry.name;
        return e;
      }
    }
  }

  // Raw bytes from libzip: the entry's data as stored, without libzip's own decompression.
  Result<std::size_t> raw_read(void* buf, std::size_t n) {
    zip_int64_t r = libzip().fread(file, buf, n);
    if (r < 0) return fail(file_error());
    return static_cast<std::size_t>(r);
  }

  Status fill() {
    QOR_TRY(std::size_t got, raw_read(input.get(), kInputChunk));
    if (got == 0) input_ended = true;
    z.next_in = input.get();
    z.avail_in = static_cast<uInt>(got);
    return {};
  }

  // Inflates into out until at least one byte comes, the stream ends or the input runs out.
  Result<std::size_t> inflate_some(unsigned char* out, std::size_t n) {
    z.next_out = out;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
    const uInt start = z.avail_out;
    while (!stream_ended) {
      if (z.avail_in == 0 && !input_ended) QOR_CHECK(fill());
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
      QOR_TRY(std::size_t more, inflate_some(&probe, 1));
      if (more != 0) return fail(error(ZipErrorKind::too_large));
      if (!stream_ended) return fail(error(ZipErrorKind::corrupt));
    }
    if (deflate && crc != entry.crc32) return fail(error(ZipErrorKind::crc));
    return {};
  }

  Result<std::size_t> next(void* buf, std::size_t n) {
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
    if (got == 0) return fail(error(ZipErrorKind::truncated));
    if (deflate) crc = static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(buf), got));
    produced += got;
    return got;
  }
};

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
  auto s = std::make_unique<ZipEntryReader::State>();
  s->entry = std::move(e);
  s->deflate = s->entry.method == kZipDeflated;
  s->crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  s->file = libzip().fopen_index(state_->za, index, ZIP_FL_COMPRESSED);
  if (s->file == nullptr) {
    Error err = zipio::to_zip_error(libzip().get_error(state_->za));
    err.message += ": " + s->entry.name;
    return fail(std::move(err));
  }
  if (s->deflate) {
    s->input = std::make_unique<unsigned char[]>(kInputChunk);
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
  if (s.done || n == 0) return std::size_t{0};
  auto r = s.next(buf, n);
  if (!r) s.failure = r.error();
  return r;
}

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
