/*
 * Builds an archive by placing each write at an offset it works out itself. Each add call ends in
 * State::add, which has write_entry put down the entry's data first, then the local header in the
 * gap left before it, and last a central record in memory. What differs between the calls is the
 * callback that supplies the data: stream() for bytes and files, copy_file() for files whose
 * CRC-32 is known. The shared position `end` moves only when an entry succeeds, so a failed one
 * can be cut off again. finish() must come last, as it writes the collected directory and the end
 * records.
 */
#include "platform/zip/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "platform/fd.hpp"
#include "platform/zip/zip_io.hpp"

namespace qor::platform {
namespace {

// Both the limit of a 32-bit field and the mark for "see the Zip64 field", so a value equal to it
// already counts as too large. That is why the tests below use >=.
constexpr std::uint64_t k32 = 0xffffffffu;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint16_t kVersion = 20;       // deflate and folders
constexpr std::uint16_t kVersionZip64 = 45;  // Zip64 fields
constexpr std::uint16_t kHostUnix = 3;
constexpr std::uint16_t kUtf8Flag = 0x0800;

// Appends the low `size` bytes of v, lowest first, as zip stores numbers: put16 of 0x0800 gives 00
// 08. Higher bits are dropped silently, so callers cap or check a value first.
void put(std::string& out, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint64_t v) { put(out, v, 2); }
void put32(std::string& out, std::uint64_t v) { put(out, v, 4); }
void put64(std::string& out, std::uint64_t v) { put(out, v, 8); }

// Reads errno, so it must be called before anything else can change it.
Error errno_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// DOS time and date of t in the local zone, as zip stores them, kept to the years the format
// holds (1980 to 2107).
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::int64_t t) {
  auto tt = static_cast<time_t>(t);
  struct tm tm {};
  // Date 33 is 1980-01-01: year 0, month 1, day 1. A time that localtime_r cannot convert gets it
  // too.
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_year < 80) return {0, (1 << 5) | 1};
  // The last moment the fields can hold, 2107-12-31 23:59:58; the seconds field counts in twos, so
  // 29 means 58.
  if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  // Halving loses odd seconds: 13:45:31 is stored with 15 and reads back as 13:45:30.
  return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// test.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Fills buf with up to n bytes of an entry's source from offset `at`: fewer only at its end, -1
// (errno set) on failure.
using SourceRead = std::function<std::int64_t(char* buf, std::size_t n, std::uint64_t at)>;

// For a stored entry `compressed` equals the entry's size.
struct Streamed {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
};

// Writes an entry's data at the offset given and tells its CRC-32 and stored size.
using DataWrite = std::function<Result<Streamed>(std::uint64_t at)>;

// Errors after which copy_file goes on with plain reads and writes instead of failing. If the
// cause is a descriptor that is really unusable, the plain read or write meets it again and
// reports it.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

// Between add calls, `directory` holds one record for each of the `entries` counted, `names` holds
// those entries' names, and `end` is just past the last entry's data.
struct ZipWriter::State {
  UniqueFd out;
  std::uint64_t end = 0;  // where the next entry starts
  std::string directory;  // the central records written so far
  std::uint64_t entries = 0;
  std::unordered_set<std::string> names;
  bool finished = false;
  std::unique_ptr<char[]> input = std::make_unique<char[]>(kChunk);
  std::unique_ptr<char[]> packed = std::make_unique<char[]>(kChunk);
  // zlib's internal state points back to this struct, so it must not change address once
  // initialised. Moving a ZipWriter moves only the pointer to State, which keeps that true.
  z_stream z{};
  bool z_ready = false;

  ~State() {
    if (z_ready) deflateEnd(&z);
  }

  Status write_at(const void* bytes, std::size_t n, std::uint64_t at) {
    if (!zipio::pwrite_full(out.get(), bytes, n, at)) return fail(errno_error("cannot write zip archive"));
    return {};
  }

  // One deflate state serves every deflated entry. The reset keeps its memory and also drops
  // whatever an entry that failed halfway left in it.
  Status start_deflate() {
    if (z_ready) {
      if (deflateReset(&z) == Z_OK) return {};
      return fail("cannot start deflating");
    }
    // Negative window bits give raw deflate data without the zlib header and checksum, which is
    // what zip method 8 holds.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("cannot start deflating");
    }
    z_ready = true;
    return {};
  }

  // Deflates the piece in `input` (the last when `last`) and writes what comes out at `at`.
  Result<std::uint64_t> deflate_piece(std::size_t n, bool last, std::uint64_t at) {
    z.next_in = reinterpret_cast<Bytef*>(input.get());
    z.avail_in = static_cast<uInt>(n);
    std::uint64_t written = 0;
    // A full output buffer may mean more is waiting, so the loop ends only when deflate leaves
    // room. If the output ended exactly at the buffer's end, one more call yields 0 bytes, perhaps
    // with Z_BUF_ERROR, which is harmless; hence only Z_STREAM_ERROR counts as failure.
    do {
      z.next_out = reinterpret_cast<Bytef*>(packed.get());
      z.avail_out = static_cast<uInt>(kChunk);
      if (::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) return fail("cannot deflate");
      const std::size_t out_n = kChunk - z.avail_out;
      QOR_CHECK(write_at(packed.get(), out_n, at + written));
      written += out_n;
    } while (z.avail_out == 0);
    return written;
  }

  // Copies (or deflates) size bytes of the source to `at`, in pieces.
  Result<Streamed> stream(const std::string& name, std::uint64_t size, const SourceRead& read, bool deflate,
                          std::uint64_t at) {
    if (deflate) QOR_CHECK(start_deflate());
    Streamed s;
    s.crc = 0;
    std::uint64_t done = 0;
    // 150,000 bytes go as pieces of 65,536, 65,536 and 18,928. An empty source still makes one
    // pass, without calling read, because deflate must be finished even then to give a valid empty
    // stream.
    for (;;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
      const std::int64_t got = want == 0 ? 0 : read(input.get(), want, done);
      if (got < 0) return fail(errno_error("cannot read " + name));
      if (static_cast<std::size_t>(got) < want) return fail("cannot read " + name + ": it ended before its size");
      s.crc = zip_crc32(s.crc, ByteView(reinterpret_cast<const std::uint8_t*>(input.get()), want));
      done += want;
      const bool last = done == size;
      if (deflate) {
        // Output lags behind input, as deflate may hold a piece back and return 0 bytes, so the
        // write position follows s.compressed and not `done`.
        QOR_TRY(std::uint64_t n, deflate_piece(want, last, at + s.compressed));
        s.compressed += n;
      } else {
        QOR_CHECK(write_at(input.get(), want, at + s.compressed));
        s.compressed += want;
      }
      if (last) return s;
    }
  }

  // Copies size bytes of fd from its start to `at`: inside the kernel where the file systems allow
  // it, else through the input buffer.
  Status copy_file(const std::string& name, int fd, std::uint64_t size, std::uint64_t at) {
    const std::string ended = "cannot read " + name + ": it ended before its size";
    off64_t from = 0;
    auto to = static_cast<off64_t>(at);
    bool kernel = true;
    while (static_cast<std::uint64_t>(from) < size) {
      const std::uint64_t left = size - static_cast<std::uint64_t>(from);
      if (kernel) {
        // The kernel advances `from` and `to` itself and leaves the descriptors' own offsets
        // alone. So a success needs no adding here, and a later fallback carries on from the first
        // byte not yet copied.
        const ssize_t n = ::copy_file_range(fd, &from, out.get(), &to, std::min<std::uint64_t>(left, 1u << 30), 0);
        if (n > 0) continue;
        if (n == 0) return fail(ended);
        if (errno == EINTR) continue;
        if (!kernel_copy_unsupported(errno)) return fail(errno_error("cannot copy " + name));
        kernel = false;
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
      const std::int64_t got = zipio::pread_full(fd, input.get(), want, static_cast<std::uint64_t>(from));
      if (got < 0) return fail(errno_error("cannot read " + name));
      if (got == 0) return fail(ended);
      QOR_CHECK(write_at(input.get(), static_cast<std::size_t>(got), static_cast<std::uint64_t>(to)));
      from += got;
      to += got;
    }
    return {};
  }

  // Writes the data, then the local header before it (its sizes and CRC known by then), and
  // adds the central record.
  Status write_entry(const std::string& name, std::uint64_t size, const DataWrite& write_data,
                     const ZipEntryOptions& options, std::uint32_t file_type, bool deflate) {
    const std::uint64_t at = end;
    // Deflated data stays below compressBound, so whether the sizes need Zip64 fields is known
    // before the data is written.
    const bool zip64_sizes = size >= k32 || (deflate && compressBound(size) >= k32);
    const std::uint16_t version = zip64_sizes || at >= k32 ? kVersionZip64 : kVersion;
    // A name that is neither ASCII nor valid UTF-8 stays unflagged, since the reader refuses an
    // archive whose flagged name is not valid UTF-8.
    const std::uint16_t flags = is_ascii(name) || !is_valid_utf8(name) ? 0 : kUtf8Flag;
    const std::uint16_t method = deflate ? 8 : 0;
    const auto [time, date] = dos_time_date(options.mtime);
    // 30 bytes are the fixed header and 20 the Zip64 field (4 of heading, two 8-byte sizes). With
    // the name a.txt at offset 0 the data starts at 35, or at 55 with Zip64. The header built
    // below must come to exactly this length.
    const std::uint64_t data_at = at + 30 + name.size() + (zip64_sizes ? 20 : 0);
    QOR_TRY(Streamed s, write_data(data_at));

    std::string header;
    put32(header, 0x04034b50);
    put16(header, version);
    put16(header, flags);
    put16(header, method);
    put16(header, time);
    put16(header, date);
    put32(header, s.crc);
    put32(header, zip64_sizes ? k32 : s.compressed);
    put32(header, zip64_sizes ? k32 : size);
    put16(header, name.size());
    put16(header, zip64_sizes ? 20 : 0);
    header += name;
    // Here both sizes go in, even if just one is large, unlike in the central record.
    if (zip64_sizes) {
      put16(header, 0x0001);
      put16(header, 16);
      put64(header, size);
      put64(header, s.compressed);
    }
    QOR_CHECK(write_at(header.data(), header.size(), at));

    // The central record's Zip64 field holds, in this order, the values too large for theirs.
    std::string wide;
    // These tests must match the capped fields below: a reader takes a value from `wide` only
    // where the plain field is 0xffffffff.
    if (size >= k32) put64(wide, size);
    if (s.compressed >= k32) put64(wide, s.compressed);
    if (at >= k32) put64(wide, at);
    std::string& cd = directory;
    put32(cd, 0x02014b50);
    put16(cd, (kHostUnix << 8) | version);
    put16(cd, version);
    put16(cd, flags);
    put16(cd, method);
    put16(cd, time);
    put16(cd, date);
    put32(cd, s.crc);
    put32(cd, std::min(s.compressed, k32));
    put32(cd, std::min(size, k32));
    put16(cd, name.size());
    put16(cd, wide.empty() ? 0 : 4 + wide.size());
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    // The mask keeps a file type in the caller's mode from mixing with file_type. A regular file
    // with mode 0644 gives 0100644, or 0x81a4, stored as 0x81a40000.
    put32(cd, std::uint64_t{file_type | (options.mode & 07777)} << 16);
    put32(cd, std::min(at, k32));
    cd += name;
    if (!wide.empty()) {
      put16(cd, 0x0001);
      put16(cd, wide.size());
      cd += wide;
    }
    end = data_at + s.compressed;
    return {};
  }

  // Wraps the source in a DataWrite and calls the overload below. The lambda's references hold
  // because it runs before that call returns.
  Status add(std::string name, std::uint64_t size, const SourceRead& read, const ZipEntryOptions& options,
             std::uint32_t file_type, bool deflate) {
    // The entry gets its own copy of the name; this one stays for the read's messages.
    return add(std::string(name), size,
               [&](std::uint64_t at) { return stream(name, size, read, deflate, at); }, options, file_type, deflate);
  }

  Status add(std::string name, std::uint64_t size, const DataWrite& write_data, const ZipEntryOptions& options,
             std::uint32_t file_type, bool deflate) {
    // The length field has 16 bits, so a longer name would be recorded with a wrong length.
    if (name.size() > 0xffff) return fail("cannot add zip entry " + name + ": the name is longer than 65535 bytes");
    if (names.contains(name)) return fail("cannot add zip entry " + name + ": File already exists");
    const std::uint64_t at = end;
    const std::size_t directory_size = directory.size();
    auto written = write_entry(name, size, write_data, options, file_type, deflate);
    if (!written) {
      // Nothing of the failed entry stays behind.
      directory.resize(directory_size);
      // Data already written must go too: if it reached past what finish() writes later, it would
      // follow the end record, which readers look for at the end of the file.
      end = at;
      (void)::ftruncate(out.get(), static_cast<off_t>(at));
      return written;
    }
    // Recorded only after success, so a name whose add failed can be tried again.
    names.insert(std::move(name));
    ++entries;
    return {};
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(int fd) {
  // The duplicate shares the file but has its own lifetime.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own || ::ftruncate(own.get(), 0) != 0) return fail(errno_error("cannot start zip archive"));
  auto state = std::make_unique<State>();
  state->out = std::move(own);
  return ZipWriter(std::move(state));
}

Result<ZipWriter> ZipWriter::create_new(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(errno_error("cannot create " + path.string()));
  // create() has its own duplicate by now, so closing this descriptor on return does no harm.
  return create(fd.get());
}

Status ZipWriter::add_bytes(std::string_view name, std::string_view data, const ZipEntryOptions& options) {
  if (!state_ || state_->finished) return fail("zip archive is already finished");
  // Needs no bounds check: stream() never asks past data.size(), and never for 0 bytes, so empty
  // data does not reach memcpy.
  SourceRead read = [data](char* buf, std::size_t n, std::uint64_t at) {
    std::memcpy(buf, data.data() + at, n);
    return static_cast<std::int64_t>(n);
  };
  return state_->add(std::string(name), data.size(), read, options, S_IFREG,
                     options.method == ZipMethod::deflated);
}

Status ZipWriter::add_file(std::string_view name, int fd, const ZipEntryOptions& options) {
  if (!state_ || state_->finished) return fail("zip archive is already finished");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("cannot examine " + std::string(name)));
  if (!S_ISREG(st.st_mode)) return fail("zip entry source is not a regular file: " + std::string(name));
  SourceRead read = [fd](char* buf, std::size_t n, std::uint64_t at) { return zipio::pread_full(fd, buf, n, at); };
  // The size is fixed here: bytes appended later are left out, and a file that shrinks meanwhile
  // makes the add fail.
  return state_->add(std::string(name), static_cast<std::uint64_t>(st.st_size), read, options, S_IFREG,
                     options.method == ZipMethod::deflated);
}

Status ZipWriter::add_stored_file(std::string_view name, int fd, std::uint64_t size, std::uint32_t crc,
                                  const ZipEntryOptions& options) {
  if (!state_ || state_->finished) return fail("zip archive is already finished");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("cannot examine " + std::string(name)));
  if (!S_ISREG(st.st_mode)) return fail("zip entry source is not a regular file: " + std::string(name));
  State& s = *state_;
  const std::string n(name);
  // The given CRC-32 passes straight through, as copy_file computes none. Deflate must be off
  // below, since the bytes go in unchanged and both sizes are `size`.
  DataWrite copy = [&](std::uint64_t at) -> Result<Streamed> {
    QOR_CHECK(s.copy_file(n, fd, size, at));
    return Streamed{crc, size};
  };
  return s.add(n, size, copy, options, S_IFREG, false);
}

Status ZipWriter::finish() {
  if (!state_ || state_->finished) return fail("zip archive is already finished");
  State& s = *state_;
  // Set before any write, so even a finish() that fails cannot be repeated or followed by an add.
  s.finished = true;
  const std::uint64_t at = s.end, size = s.directory.size(), count = s.entries;
  std::string end;
  // Any one value reaching its field's mark brings in the Zip64 records; 65,535 entries is already
  // such a case.
  if (count >= 0xffff || size >= k32 || at >= k32) {
    put32(end, 0x06064b50);
    put64(end, 44);  // the size of the rest of this record
    put16(end, (kHostUnix << 8) | kVersionZip64);
    put16(end, kVersionZip64);
    put32(end, 0);  // this disk
    put32(end, 0);  // the disk where the directory starts
    put64(end, count);
    put64(end, count);
    put64(end, size);
    put64(end, at);
    put32(end, 0x07064b50);
    put32(end, 0);  // the disk of the Zip64 end record
    // Where the Zip64 end record lands, because `end` is written right after the directory and
    // begins with that record.
    put64(end, at + size);
    put32(end, 1);  // disks in all
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // 70,000 entries appear here as 0xffff, which sends the reader to the Zip64 record for the true
  // count.
  put16(end, std::min<std::uint64_t>(count, 0xffff));
  put16(end, std::min<std::uint64_t>(count, 0xffff));
  put32(end, std::min(size, k32));
  put32(end, std::min(at, k32));
  put16(end, 0);  // comment
  // With the directory at 1000 and 200 bytes long, the end record goes to 1200 and the file ends
  // at 1222.
  QOR_CHECK(s.write_at(s.directory.data(), s.directory.size(), at));
  QOR_CHECK(s.write_at(end.data(), end.size(), at + size));
  // Swapping frees the memory at once, while clear() would keep it until the writer is dropped.
  std::string().swap(s.directory);
  return {};
}

}  // namespace qor::platform
