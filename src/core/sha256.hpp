#pragma once
// SHA-256 over OpenSSL: a streaming hasher, one-shot helpers, and file digests that read an open
// descriptor in chunks (never the whole file in memory).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/fd_write.hpp"
#include "core/result.hpp"

struct evp_md_ctx_st;

namespace qor {

using Sha256Digest = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal digits, two per byte, in byte order.
std::string digest_to_hex(const Sha256Digest& digest);

// Streaming hasher. Feed chunks with update(), then finish() once; finish() resets the hasher so
// it can be used again. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  void update(std::string_view text) { update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

Sha256Digest sha256_bytes(ByteView bytes);
inline Sha256Digest sha256_bytes(std::string_view text) { return sha256_bytes(as_bytes(text)); }

// A streamed digest together with the number of bytes that went through it.
struct FileDigest {
  Sha256Digest digest{};
  std::uint64_t byte_count = 0;

  std::string hex() const { return digest_to_hex(digest); }
  bool operator==(const FileDigest&) const = default;
};

// One read(2) into data, retried when interrupted: the bytes read (0 at the end of the file), or
// the system's error text.
Result<std::size_t> read_some(int fd, std::uint8_t* data, std::size_t size);

// Chunk sizes for the file helpers: reads are clamped to this range.
inline constexpr std::size_t kSha256MinChunk = 64 * 1024;
inline constexpr std::size_t kSha256DefaultChunk = 1024 * 1024;
inline constexpr std::size_t kSha256MaxChunk = 4 * 1024 * 1024;

// Hashes everything from the descriptor's current offset to its end. Errors: the system's error
// text of a failed read, "stream byte count overflow".
Result<FileDigest> sha256_fd(int fd, std::size_t chunk_size = kSha256DefaultChunk);

// sha256_fd through the caller's buffer, so that a loop over many files allocates it once.
Result<FileDigest> sha256_fd(int fd, std::span<std::uint8_t> buffer);

// sha256_fd for a regular file whose length a look at the open descriptor gave: a read that comes
// up short exactly at that length is the end, which spares the read that would only confirm it. A
// file that grew meanwhile is still hashed to its end.
Result<FileDigest> sha256_fd_of_length(int fd, std::span<std::uint8_t> buffer, std::uint64_t length);

// Told the length of every chunk once it is hashed and counted; an error ends the hashing.
using ChunkObserver = std::function<Status(std::size_t)>;

// sha256_fd that reports each chunk to the observer.
Result<FileDigest> sha256_fd(int fd, std::span<std::uint8_t> buffer, const ChunkObserver& observer);

// Opens the path (following links) and hashes the file. Errors: the system's error text;
// "not a regular file" for a FIFO, socket or device (never opened blocking).
Result<FileDigest> sha256_file(const std::filesystem::path& path,
                               std::size_t chunk_size = kSha256DefaultChunk);

// How counting a stream's bytes fails, so that each caller can give its own message.
enum class StreamErrorKind {
  overflow,  // the byte count would pass 2^64 - 1
};

// Adds a chunk's length to a running byte count ("stream byte count overflow", of kind overflow,
// past 2^64 - 1).
Status add_stream_bytes(std::uint64_t& count, std::size_t chunk);


// Copies from in_fd (current offset to end) to out_fd while hashing, one read of every byte,
// through the caller's buffer (allocate it once per file or reuse it). Returns what was copied.
// The caller flushes and closes out_fd.
Result<FileDigest> copy_fd_hashed(int in_fd, int out_fd, std::span<std::uint8_t> buffer);
// copy_fd_hashed for a regular file whose length a look at in_fd gave: a read that comes up short
// exactly at that length is the end (as sha256_fd_of_length); a file that grew is copied to its end.
Result<FileDigest> copy_fd_hashed_of_length(int in_fd, int out_fd, std::span<std::uint8_t> buffer,
                                            std::uint64_t length);

}  // namespace qor
