/*
 * Builds an archive through libzip: entries are queued on an open zip_t and written out by
 * finish(). Adding data wraps it in a libzip source, hands that over, and then sets method, time
 * and mode on the new index. The pointer za tells whether the writer is still usable: create()
 * sets it, finish() clears it whether or not writing succeeded, and the add calls refuse once it
 * is null. libzip takes over a source only when the call succeeds, so the failure paths free what
 * they still own.
 */
#include "platform/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/zip_fd_source.hpp"

namespace qor::platform {
namespace {

// Copies the text into the message, so the caller may release the zip_error_t or the archive
// afterwards.
Error libzip_error(zip_error_t* error, std::string_view what) {
  return Error(std::string(what) + ": " + zip_error_strerror(error));
}

Error errno_error(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// Stays at one heap address because the target source holds a pointer to removed; moving a
// ZipWriter moves only the unique_ptr.
struct ZipWriter::State {
  zip_t* za = nullptr;
  int fd = -1;
  bool owns_fd = false;
  bool removed = false;
  std::uint64_t entries = 0;

  ~State() {
    // Discarding comes before closing because it frees the target source, which works on fd.
    if (za != nullptr) zip_discard(za);
    if (owns_fd) ::close(fd);
  }

  // Names are taken as bytes; libzip flags valid non-ASCII UTF-8 as such.
  Status attach(zip_int64_t index, const ZipEntryOptions& options, std::uint32_t file_type,
                bool compress) {
    auto idx = static_cast<zip_uint64_t>(index);
    // The mask keeps file type bits in options.mode from mixing with file_type. A regular file
    // with 0644 becomes 0100644, or 0x81A4, and the shift by 16 below makes that 0x81A40000.
    std::uint32_t mode = file_type | (options.mode & 07777);
    zip_int32_t method = compress && options.method == ZipMethod::deflated ? ZIP_CM_DEFLATE
                                                                          : ZIP_CM_STORE;
    if (zip_set_file_compression(za, idx, method, 0) != 0 ||
        zip_file_set_mtime(za, idx, static_cast<time_t>(options.mtime), 0) != 0 ||
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      return fail(libzip_error(zip_get_error(za), "cannot set zip entry options"));
    }
    ++entries;
    return {};
  }

  Status add_source(std::string_view name, zip_source_t* src, const ZipEntryOptions& options) {
    std::string n(name);
    zip_int64_t index = zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // For add_file this also closes the duplicated descriptor. The error text is kept in za, so
      // it can still be read afterwards.
      zip_source_free(src);
      return fail(libzip_error(zip_get_error(za), "cannot add zip entry " + n));
    }
    return attach(index, options, S_IFREG, true);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(int fd) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zipio::pwrite_target(fd, &state->removed, &error);
  zip_t* za = target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (za == nullptr) {
    if (target != nullptr) zip_source_free(target);
    Error e = libzip_error(&error, "cannot start zip archive");
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);
  state->za = za;
  return ZipWriter(std::move(state));
}

Result<ZipWriter> ZipWriter::create_new(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error("cannot create " + path.string()));
  auto writer = create(fd);
  // create() leaves owns_fd false, so its failure has not closed fd. Setting the flag only after
  // success means the descriptor is closed exactly once.
  if (!writer) {
    ::close(fd);
    return writer;
  }
  writer->state_->owns_fd = true;
  return writer;
}

Status ZipWriter::add_bytes(std::string_view name, std::string_view data,
                            const ZipEntryOptions& options) {
  if (!state_ || state_->za == nullptr) return fail("zip archive is already finished");
  // libzip frees the copy with the source.
  void* copy = nullptr;
  if (!data.empty()) {
    copy = std::malloc(data.size());
    if (copy == nullptr) return fail("out of memory for zip entry " + std::string(name));
    std::memcpy(copy, data.data(), data.size());
  }
  // The last argument tells libzip to release the copy with free(), which is why it comes from
  // malloc. An empty entry passes null, length 0 and nothing to free.
  zip_source_t* src = zip_source_buffer(state_->za, copy, data.size(), copy != nullptr);
  if (src == nullptr) {
    std::free(copy);
    return fail(libzip_error(zip_get_error(state_->za), "cannot add zip entry " + std::string(name)));
  }
  return state_->add_source(name, src, options);
}

Status ZipWriter::add_file(std::string_view name, int fd, const ZipEntryOptions& options) {
  if (!state_ || state_->za == nullptr) return fail("zip archive is already finished");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("cannot examine " + std::string(name)));
  if (!S_ISREG(st.st_mode)) return fail("zip entry source is not a regular file: " + std::string(name));
  // The duplicate shares its file offset with the caller's descriptor, which does not matter
  // because the source reads with pread.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(errno_error("cannot hold " + std::string(name)));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src =
      zipio::pread_source(own, static_cast<std::uint64_t>(st.st_size), true, &error);
  // pread_source leaves the descriptor open when it fails; once it succeeds, freeing the source
  // closes it.
  if (src == nullptr) {
    ::close(own);
    Error e = libzip_error(&error, "cannot add zip entry " + std::string(name));
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);
  return state_->add_source(name, src, options);
}

Status ZipWriter::add_folder(std::string_view name, const ZipEntryOptions& options) {
  if (!state_ || state_->za == nullptr) return fail("zip archive is already finished");
  std::string n(name);
  zip_int64_t index = zip_dir_add(state_->za, n.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) {
    return fail(libzip_error(zip_get_error(state_->za), "cannot add zip folder " + n));
  }
  return state_->attach(index, options, S_IFDIR, false);
}

Status ZipWriter::finish() {
  if (!state_ || state_->za == nullptr) return fail("zip archive is already finished");
  State& s = *state_;
  // Sources are read and compressed during this call, so their errors surface here. A failed
  // zip_close leaves the archive allocated, hence the discard; after success libzip has already
  // freed it.
  if (zip_close(s.za) != 0) {
    Error e = libzip_error(zip_get_error(s.za), "cannot write zip archive");
    zip_discard(s.za);
    s.za = nullptr;
    return fail(std::move(e));
  }
  s.za = nullptr;
  if (s.entries == 0) {
    // libzip removes an archive without entries; an empty archive is just its end record.
    static constexpr unsigned char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
    if (::ftruncate(s.fd, 0) != 0 || ::pwrite(s.fd, kEmpty, sizeof kEmpty, 0) != sizeof kEmpty) {
      return fail(errno_error("cannot write zip archive"));
    }
  }
  return {};
}

}  // namespace qor::platform
