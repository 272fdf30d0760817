/*
 * Lets libzip read from and write to an already open descriptor by answering its source commands
 * in two callbacks, one for each direction. Each factory allocates a state struct that libzip
 * passes back as userdata with every command and gives up with ZIP_SOURCE_FREE. The position lives
 * in that struct and goes into each pread or pwrite as an offset. A failure is stored in the
 * struct's zip_error_t and reported as -1, after which libzip fetches the details with
 * ZIP_SOURCE_ERROR.
 */
#include "platform/zip_fd_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qor::platform::zipio {
namespace {

// libzip reads a central directory a few bytes at a time; small reads are served from a
// read-ahead window so that a large directory costs a few system calls, not several per entry.
constexpr std::size_t kWindow = 64 * 1024;

// window holds the file bytes [window_at, window_at + window_len). Seeks move only pos, so the
// window stays usable after a jump back into it.
struct PreadSource {
  int fd;
  std::uint64_t size;
  bool owned;
  std::uint64_t pos = 0;
  zip_error_t error{};
  std::unique_ptr<unsigned char[]> window{};
  std::uint64_t window_at = 0;
  std::size_t window_len = 0;
};

// Reads [at, at + n) clipped to the file; fewer bytes only where the file ended early.
zip_int64_t read_at(PreadSource* s, unsigned char* out, std::uint64_t at, std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    // pread may deliver less than asked: 60 of 100 bytes leave 40 to be read at at + 60.
    ssize_t r = ::pread(s->fd, out + done, n - done, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      zip_error_set(&s->error, ZIP_ER_READ, errno);
      return -1;
    }
    if (r == 0) break;  // the file shrank: report what there is
    done += static_cast<std::uint64_t>(r);
  }
  return static_cast<zip_int64_t>(done);
}

// Needs pos < size and want <= size - pos, which pread_callback ensures; otherwise size - pos
// would wrap around. Requests of a whole window or more go straight to the caller's buffer and
// leave the window as it is.
zip_int64_t read_some(PreadSource* s, unsigned char* out, std::uint64_t want) {
  if (want >= kWindow) return read_at(s, out, s->pos, want);
  // With a window over [0, 65536), 46 bytes at 1000 are copied from memory, while 46 bytes at
  // 65530 would end at 65576 and cause a refill starting at 65530. Before the first fill
  // window_len is 0, so a nonempty request always fills it.
  if (s->pos < s->window_at || s->pos + want > s->window_at + s->window_len) {
    if (!s->window) s->window = std::make_unique<unsigned char[]>(kWindow);
    zip_int64_t got = read_at(s, s->window.get(), s->pos,
                              std::min<std::uint64_t>(kWindow, s->size - s->pos));
    if (got < 0) return -1;
    s->window_at = s->pos;
    s->window_len = static_cast<std::size_t>(got);
  }
  std::uint64_t from = s->pos - s->window_at;
  // A refill may hold less than want if the file has shrunk. With nothing left this gives 0, which
  // libzip takes as end of data.
  std::uint64_t n = std::min<std::uint64_t>(want, s->window_len - from);
  std::memcpy(out, s->window.get() + from, n);
  return static_cast<zip_int64_t>(n);
}

zip_int64_t fail_with(zip_error_t* error, int zip_code, int sys_code) {
  zip_error_set(error, zip_code, sys_code);
  return -1;
}

// Success is the number of bytes filled in, not 0. The macro sets error when len is too small for
// a zip_stat_t.
zip_int64_t stat_size(zip_error_t* error, void* data, zip_uint64_t len, std::uint64_t size) {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, error);
  if (st == nullptr) return -1;
  zip_stat_init(st);
  st->size = size;
  st->valid |= ZIP_STAT_SIZE;
  return sizeof(zip_stat_t);
}

zip_int64_t pread_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<PreadSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // libzip may open a source again after closing it, so the descriptor is kept until
      // ZIP_SOURCE_FREE and only the position is reset here.
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Reads stop at the size seen when the source was made, even if the file grew since.
      std::uint64_t want = std::min<std::uint64_t>(len, s->pos < s->size ? s->size - s->pos : 0);
      if (want == 0) return 0;
      zip_int64_t got = read_some(s, static_cast<unsigned char*>(data), want);
      if (got > 0) s->pos += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT:
      return stat_size(&s->error, data, len, s->size);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->owned) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t p = zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
      if (p < 0) return -1;
      s->pos = static_cast<std::uint64_t>(p);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // a file of no bytes is not an archive
    case ZIP_SOURCE_SUPPORTS:
      // ACCEPT_EMPTY is not among the seekable commands and has to be listed for libzip to ask
      // about it.
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
      return fail_with(&s->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

struct PwriteTarget {
  int fd;
  bool* removed;
  std::uint64_t wpos = 0;
  std::uint64_t wlen = 0;  // bytes written so far (the end for seeks)
  zip_error_t error;
};

zip_int64_t pwrite_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* t = static_cast<PwriteTarget*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_STAT: {
      // The target is always written anew, never read; it appears empty.
      return stat_size(&t->error, data, len, 0);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ:
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // All three commands start again from nothing. There is no path to delete here, so removal
      // is a truncation too, told apart only by the flag.
      if (::ftruncate(t->fd, 0) != 0) return fail_with(&t->error, ZIP_ER_WRITE, errno);
      t->wpos = t->wlen = 0;
      if (cmd == ZIP_SOURCE_REMOVE) *t->removed = true;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* in = static_cast<const unsigned char*>(data);
      std::uint64_t done = 0;
      while (done < len) {
        ssize_t w = ::pwrite(t->fd, in + done, len - done, static_cast<off_t>(t->wpos + done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail_with(&t->error, ZIP_ER_WRITE, errno);
        }
        // No progress without an error would repeat this loop forever, so it counts as a full
        // disk.
        if (w == 0) return fail_with(&t->error, ZIP_ER_WRITE, ENOSPC);
        done += static_cast<std::uint64_t>(w);
      }
      t->wpos += done;
      // Going back to patch earlier bytes must not shorten the archive: after 100 bytes, a seek to
      // 30 and a write of 10 give wpos 40 and wlen 100.
      t->wlen = std::max(t->wlen, t->wpos);
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t p = zip_source_seek_compute_offset(t->wpos, t->wlen, data, len, &t->error);
      if (p < 0) return -1;
      t->wpos = static_cast<std::uint64_t>(p);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(t->wpos);
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&t->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&t->error);
      delete t;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      return fail_with(&t->error, ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

zip_source_t* pread_source(int fd, std::uint64_t size, bool owned, zip_error_t* error) {
  auto* s = new PreadSource{fd, size, owned};
  zip_error_init(&s->error);
  zip_source_t* src = zip_source_function_create(pread_callback, s, error);
  // libzip sends no ZIP_SOURCE_FREE for a source it did not make, so the state is freed here. fd
  // stays open even when owned is true; closing it is then up to the caller.
  if (src == nullptr) {
    zip_error_fini(&s->error);
    delete s;
  }
  return src;
}

zip_source_t* pwrite_target(int fd, bool* removed, zip_error_t* error) {
  auto* t = new PwriteTarget{fd, removed, 0, 0, {}};
  zip_error_init(&t->error);
  zip_source_t* src = zip_source_function_create(pwrite_callback, t, error);
  if (src == nullptr) {
    zip_error_fini(&t->error);
    delete t;
  }
  return src;
}

// Call this before zip_error_fini, because the text from zip_error_strerror belongs to error.
ZipError to_zip_error(zip_error_t* error) {
  ZipErrorKind kind = ZipErrorKind::invalid;
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_MEMORY:
      kind = ZipErrorKind::io;
      break;
    default:
      break;
  }
  return ZipError(kind, zip_error_strerror(error));
}

}  // namespace qor::platform::zipio
