// The file half of the safetensors inspection: which file is read, its header's bytes and the
// hash over all of it, from one descriptor.
#include "formats/conversion/lora_safetensors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::formats {
namespace {

constexpr std::uint64_t kMinFactorFileBytes = 9;
constexpr std::uint64_t kMaxFactorFileBytes = 8ull << 30;
constexpr std::uint64_t kMaxHeaderBytes = 16ull << 20;
constexpr std::size_t kLengthBytes = 8;
// Small enough that each read stays in the processor's cache while it is hashed: 4 MiB reads came
// back from memory and made the hash of a 1 GiB source a tenth slower than openssl's.
constexpr std::size_t kHashChunk = 256u << 10;
constexpr std::string_view kExtension = "safetensors";
constexpr std::string_view kFallbackName = "LoRA.safetensors";

constexpr std::string_view kMissingSource = "The selected LoRA source is missing.";
constexpr std::string_view kNotRegular = "Select one regular .safetensors LoRA source file.";
constexpr std::string_view kCannotOpen = "Could not open the selected LoRA source: ";
constexpr std::string_view kInvalidHeader = "The selected file has an invalid safetensors header.";
constexpr std::string_view kUnsafeHeaderSize = "The selected file has an unsafe safetensors header size.";
constexpr std::string_view kIncompleteHeader = "The selected safetensors header is incomplete.";

// The extension as a path reads it: after the last ".", unless that dot starts the name.
bool has_safetensors_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return is_valid_utf8(extension) && ascii_iequals(extension, kExtension);
}

bool is_acceptable(const platform::FileInfo& info) {
  return info.is_regular() && !info.redirected() && info.size >= kMinFactorFileBytes && info.size <= kMaxFactorFileBytes;
}

std::uint64_t little_endian_u64(std::string_view bytes) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) n |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return n;
}

}  // namespace

Result<SafetensorsInspection> inspect_safetensors_lora(const std::filesystem::path& path) {
  const platform::PathSplit split = platform::split_last(path.native());
  if (split.leaf.empty()) return fail(kMissingSource);
  // "." and ".." name folders.
  if (!platform::is_plain_name(split.leaf)) return fail(kNotRegular);
  auto folder = platform::open_dir(std::string(split.parent));
  if (!folder) return fail(kMissingSource);
  const int dir = folder->get();
  auto described = platform::describe_at(dir, split.leaf);
  if (!described) return fail(kMissingSource);
  if (!is_acceptable(*described) || !has_safetensors_extension(split.leaf)) return fail(kNotRegular);

  // Opened without following a link or blocking, and judged again from the descriptor: whatever
  // replaced the name since it was looked at is refused rather than read.
  auto opened = platform::open_at(dir, split.leaf, platform::Access::read);
  if (!opened) {
    if (platform::unsafe(opened.error())) return fail(kNotRegular);
    return fail(std::string(kCannotOpen) + opened.error().message);
  }
  const platform::FileInfo& info = opened->info;
  if (!is_acceptable(info) || info.id != described->id) return fail(kNotRegular);
  const int fd = opened->fd.get();
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  auto length = platform::read_up_to(fd, kLengthBytes);
  if (!length || length->size() != kLengthBytes) return fail(kInvalidHeader);
  const std::uint64_t n = little_endian_u64(*length);
  if (n < 1 || n > kMaxHeaderBytes || n > info.size - kLengthBytes) return fail(kUnsafeHeaderSize);
  auto header = platform::read_up_to(fd, static_cast<std::size_t>(n));
  if (!header || header->size() != n) return fail(kIncompleteHeader);
  QOR_TRY(SafetensorsInspection out, inspect_safetensors_header(*header, info.size - kLengthBytes - n));
  header->clear();
  header->shrink_to_fit();

  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(platform::last_os_error().message);
  QOR_TRY(const FileDigest digest, sha256_fd(fd, kHashChunk));
  out.name = is_valid_utf8(split.leaf) ? std::string(split.leaf) : std::string(kFallbackName);
  out.bytes = digest.byte_count;
  out.sha256 = digest.hex();
  out.header_bytes = n;
  return out;
}

}  // namespace qor::formats
