#include "platform/zip/zip_fd_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/zip/libzip_calls.hpp"
#include "platform/zip/zip_io.hpp"

namespace qor::platform::zipio {
namespace {

// libzip reads headers a few bytes at a time; small reads are served from a read-ahead window so
// that they cost a few system calls, not several per header.
constexpr std::size_t kWindow = 64 * 1024;

struct PreadSource {
  int fd;
  std::uint64_t size;
  const std::vector<CheckedBytes>* checked;
  std::uint64_t pos = 0;
  zip_error_t error{};
  std::unique_ptr<unsigned char[]> window{};
  std::uint64_t window_at = 0;
  std::size_t window_len = 0;
};

// Reads [at, at + n) clipped to the file; fewer bytes only where the file ended early.
zip_int64_t read_at(PreadSource* s, unsigned char* out, std::uint64_t at, std::uint64_t n) {
  std::int64_t got = pread_full(s->fd, out, n, at);
  if (got < 0) libzip().error_set(&s->error, ZIP_ER_READ, errno);
  return got;
}

zip_int64_t read_some(PreadSource* s, unsigned char* out, std::uint64_t want) {
  if (want >= kWindow) return read_at(s, out, s->pos, want);
  if (s->pos < s->window_at || s->pos + want > s->window_at + s->window_len) {
    if (!s->window) s->window = std::make_unique<unsigned char[]>(kWindow);
    zip_int64_t got = read_at(s, s->window.get(), s->pos,
                              std::min<std::uint64_t>(kWindow, s->size - s->pos));
    if (got < 0) return -1;
    s->window_at = s->pos;
    s->window_len = static_cast<std::size_t>(got);
  }
  std::uint64_t from = s->pos - s->window_at;
  std::uint64_t n = std::min<std::uint64_t>(want, s->window_len - from);
  std::memcpy(out, s->window.get() + from, n);
  return static_cast<zip_int64_t>(n);
}

// From the checked copies: the bytes at pos up to the end of the copy that holds them.
zip_int64_t read_checked(PreadSource* s, unsigned char* out, std::uint64_t want) {
  for (const CheckedBytes& b : *s->checked) {
    if (s->pos < b.at || s->pos - b.at >= b.bytes.size()) continue;
    std::uint64_t from = s->pos - b.at;
    std::uint64_t n = std::min<std::uint64_t>(want, b.bytes.size() - from);
    std::memcpy(out, b.bytes.data() + from, n);
    return static_cast<zip_int64_t>(n);
  }
  return 0;
}

zip_int64_t fail_with(zip_error_t* error, int zip_code, int sys_code) {
  libzip().error_set(error, zip_code, sys_code);
  return -1;
}

zip_int64_t stat_size(zip_error_t* error, void* data, zip_uint64_t len, std::uint64_t size) {
  if (len < sizeof(zip_stat_t)) return fail_with(error, ZIP_ER_INVAL, 0);
  auto* st = static_cast<zip_stat_t*>(data);
  libzip().stat_init(st);
  st->size = size;
  st->valid |= ZIP_STAT_SIZE;
  return sizeof(zip_stat_t);
}

zip_int64_t pread_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<PreadSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Reads stop at the size seen when the source was made, even if the file grew since.
      std::uint64_t want = std::min<std::uint64_t>(len, s->pos < s->size ? s->size - s->pos : 0);
      if (want == 0) return 0;
      auto* out = static_cast<unsigned char*>(data);
      zip_int64_t got = s->checked->empty() ? read_some(s, out, want) : read_checked(s, out, want);
      if (got > 0) s->pos += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT:
      return stat_size(&s->error, data, len, s->size);
    case ZIP_SOURCE_ERROR:
      return libzip().error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      libzip().error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t p = libzip().source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
      if (p < 0) return -1;
      s->pos = static_cast<std::uint64_t>(p);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // a file of no bytes is not an archive
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
      return fail_with(&s->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

zip_source_t* pread_source(int fd, std::uint64_t size, const std::vector<CheckedBytes>* checked,
                           zip_error_t* error) {
  auto* s = new PreadSource{fd, size, checked};
  libzip().error_init(&s->error);
  zip_source_t* src = libzip().source_function_create(pread_callback, s, error);
  if (src == nullptr) {
    libzip().error_fini(&s->error);
    delete s;
  }
  return src;
}

Error to_zip_error(zip_error_t* error) {
  ZipErrorKind kind = ZipErrorKind::invalid;
  switch (libzip().error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_MEMORY:
      kind = ZipErrorKind::io;
      break;
    default:
      break;
  }
  return Error(kind, libzip().error_strerror(error));
}

}  // namespace qor::platform::zipio
