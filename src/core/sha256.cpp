/*
 * Hashes memory, descriptors and files with OpenSSL's SHA-256, and copies between descriptors
 * while hashing. The descriptor functions end in one of two loops, hash_to_end or copy_to_end,
 * which read a chunk, feed it to a Sha256, add its length to the byte count and finish the digest
 * at the end of the input. Reads start at the descriptor's current offset and move it. Read, write
 * and count failures come back as errors, while a digest that cannot be set up throws
 * std::bad_alloc.
 */
#include "core/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include <openssl/evp.h>

#include "core/hex.hpp"
#include "core/sys_error.hpp"

namespace qor {
namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a short text.
const EVP_MD* sha256_md() {
  // The static is initialized once even when several threads arrive together, and the fetched
  // object is kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch leaves md null for good, so every later call takes the built-in method instead.
  return md ? md : EVP_sha256();
}

void init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

// Reads up to size bytes, retrying EINTR; 0 at the end.
std::size_t clamp_chunk(std::size_t chunk) {
  // A request for 1000 bytes becomes 65536, and one for 8 MiB becomes 4 MiB.
  return std::clamp(chunk, kSha256MinChunk, kSha256MaxChunk);
}

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::size_t> read_some(int fd, std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    // A short read is handed on as it is, so callers must loop until 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

std::string digest_to_hex(const Sha256Digest& digest) { return hex_encode(digest); }

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  init(ctx_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
  // Finalizing spends the context; starting it again here lets the next update() begin a new
  // message.
  init(ctx_.get());
  return digest;
}

Sha256Digest sha256_bytes(ByteView bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, sha256_md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return digest;
}

Status add_stream_bytes(std::uint64_t& count, std::size_t chunk) {
  // The builtin stores the wrapped sum even when it reports overflow, so count is meaningless
  // after a failure.
  if (__builtin_add_overflow(count, std::uint64_t{chunk}, &count)) {
    return fail(Error(StreamErrorKind::overflow, "stream byte count overflow"));
  }
  return {};
}

Result<FileDigest> sha256_fd(int fd, std::size_t chunk_size) {
  Bytes buffer(clamp_chunk(chunk_size));
  return sha256_fd(fd, std::span<std::uint8_t>(buffer.data(), buffer.size()));
}

namespace {

// Reads to the end (or to a short read exactly at a known length) and hashes what it reads.
Result<FileDigest> hash_to_end(int fd, std::span<std::uint8_t> buffer, const ChunkObserver& observer,
                               std::optional<std::uint64_t> length) {
  // A read into an empty buffer returns 0, which would pass for the end of the file and give the
  // digest of no bytes.
  if (buffer.empty()) return fail("hash buffer is empty");
  Sha256 hasher;
  FileDigest result;
  for (;;) {
    QOR_TRY(std::size_t n, read_some(fd, buffer.data(), buffer.size()));
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), n));
    QOR_CHECK(add_stream_bytes(result.byte_count, n));
    if (observer) QOR_CHECK(observer(n));
    // With length 100 and a 64 KiB buffer, a first read of 100 ends the loop without a second
    // read. If the file has grown to 150, the count misses 100 and reading goes on until 0. A
    // length that exactly fills the buffer also needs that last read, since n is then not short.
    if (length && n < buffer.size() && result.byte_count == *length) break;
  }
  result.digest = hasher.finish();
  return result;
}

}  // namespace

Result<FileDigest> sha256_fd(int fd, std::span<std::uint8_t> buffer) { return hash_to_end(fd, buffer, {}, {}); }

Result<FileDigest> sha256_fd(int fd, std::span<std::uint8_t> buffer, const ChunkObserver& observer) {
  return hash_to_end(fd, buffer, observer, {});
}

Result<FileDigest> sha256_fd_of_length(int fd, std::span<std::uint8_t> buffer, std::uint64_t length) {
  return hash_to_end(fd, buffer, {}, length);
}

Result<FileDigest> sha256_file(const std::filesystem::path& path, std::size_t chunk_size) {
  // Non-blocking open so that a FIFO cannot hang us; it is refused right after.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  // The type is taken from the open descriptor, so it describes the very file that is read, even
  // if the path is replaced meanwhile.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return fail("not a regular file");
  }
  return sha256_fd(fd.get(), chunk_size);
}

namespace {

Result<FileDigest> copy_to_end(int in_fd, int out_fd, std::span<std::uint8_t> buffer,
                               std::optional<std::uint64_t> length) {
  if (buffer.empty()) return fail("copy buffer is empty");
  Sha256 hasher;
  FileDigest result;
  for (;;) {
    QOR_TRY(std::size_t n, read_some(in_fd, buffer.data(), buffer.size()));
    if (n == 0) break;
    ByteView chunk(buffer.data(), n);
    // A failed write returns before this chunk is hashed or counted; the chunks written earlier
    // stay in out_fd.
    QOR_CHECK(write_all(out_fd, chunk));
    hasher.update(chunk);
    QOR_CHECK(add_stream_bytes(result.byte_count, n));
    if (length && n < buffer.size() && result.byte_count == *length) break;
  }
  result.digest = hasher.finish();
  return result;
}

}  // namespace

Result<FileDigest> copy_fd_hashed(int in_fd, int out_fd, std::span<std::uint8_t> buffer) {
  return copy_to_end(in_fd, out_fd, buffer, {});
}

Result<FileDigest> copy_fd_hashed_of_length(int in_fd, int out_fd, std::span<std::uint8_t> buffer,
                                            std::uint64_t length) {
  return copy_to_end(in_fd, out_fd, buffer, length);
}

}  // namespace qor
