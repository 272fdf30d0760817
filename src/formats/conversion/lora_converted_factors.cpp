#include "formats/conversion/lora_converted_factors.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::formats {
namespace {

static_assert(std::endian::native == std::endian::little, "FP16 words are read in host order");

constexpr std::string_view kMissingFactor = "A converted LoRA factor is missing.";
constexpr std::string_view kBadType = "A converted LoRA factor has an invalid file type or byte count.";
constexpr std::string_view kCannotVerify = "Could not verify a converted LoRA factor: ";
constexpr std::string_view kNonFinite = "A converted LoRA factor contains a non-finite FP16 value.";

bool is_plain_file_of(const platform::FileInfo& info, std::uint64_t size) {
  return info.is_regular() && !info.redirected() && info.size == size;
}

// Reads the whole file into buffer (which keeps its room from one factor to the next). One byte
// more than expected is asked for, so a file that grew since it was measured shows.
Result<std::size_t> read_whole(int fd, std::uint64_t expected, std::vector<std::uint8_t>& buffer) {
  buffer.resize(static_cast<std::size_t>(expected) + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    QOR_TRY(const std::size_t n, read_some(fd, buffer.data() + filled, buffer.size() - filled));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace

Status verify_fp16_factor_at(int dir, std::string_view name, std::uint64_t expected,
                             std::vector<std::uint8_t>& buffer) {
  auto opened = platform::open_at(dir, name, platform::Access::read);
  if (!opened) {
    const Error& e = opened.error();
    if (e.not_found()) return fail(kMissingFactor);
    if (platform::unsafe(e)) return fail(kBadType);
    // Not opened, but perhaps there: what the entry is decides which fault it shows first.
    auto described = platform::describe_at(dir, name);
    if (!described) return fail(kMissingFactor);
    if (!is_plain_file_of(*described, expected)) return fail(kBadType);
    return fail(std::string(kCannotVerify) + e.message);
  }
  if (!is_plain_file_of(opened->info, expected)) return fail(kBadType);
  auto read = read_whole(opened->fd.get(), expected, buffer);
  if (!read) return fail(std::string(kCannotVerify) + read.error().message);
  // Changed in size while it was read.
  if (*read != expected) return fail(kBadType);
  if (!all_finite_fp16(buffer.data(), *read)) return fail(kNonFinite);
  return {};
}

namespace {

std::string converted(std::string_view label, std::string_view rest) {
  return "The converted " + std::string(label) + " " + std::string(rest);
}

// 2 bytes for each value of the shape, while the count of values stays below 2^63.
std::optional<std::uint64_t> fp16_bytes(const std::array<std::uint64_t, 2>& shape) {
  std::uint64_t values = 0;
  if (__builtin_mul_overflow(shape[0], shape[1], &values) || values >= (std::uint64_t{1} << 63)) return std::nullopt;
  return values * 2;
}

Status check_layout_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors,
                              const FactorLayout& layout, std::string_view label, std::string_view incomplete) {
  if (!factors_match_layout(layout, factors)) return fail(incomplete);
  return check_family_factor_inventory(factor_folder, layout.targets(), label, layout.file_name);
}

}  // namespace

bool all_finite_fp16(const std::uint8_t* data, std::size_t size) {
  if (size % 2 != 0) return false;
  // Per 16-bit lane: the exponent bits plus one unit of the lowest exponent bit carry into the
  // lane's top bit exactly when all five are set. No lane carries into the next, so whole words
  // are judged at once and the loop has no branch per value.
  constexpr std::uint64_t kExponent = 0x7c007c007c007c00;
  constexpr std::uint64_t kUnit = 0x0400040004000400;
  constexpr std::uint64_t kTop = 0x8000800080008000;
  std::uint64_t seen = 0;
  const std::size_t words = size / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, data + i * 8, 8);
    seen |= ((w & kExponent) + kUnit) & kTop;
  }
  if (size % 8 != 0) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, data + words * 8, size % 8);
    seen |= ((tail & kExponent) + kUnit) & kTop;
  }
  return seen == 0;
}

Status check_family_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorTarget>& targets,
                                     std::string_view label,
                                     std::string (*file_name)(std::size_t index, const FactorTarget& target, char side)) {
  const std::string cannot_list = "Could not inventory converted " + std::string(label) + " factors: ";
  auto folder = platform::open_dir_nofollow(factor_folder);
  if (!folder) {
    // A folder that is not there holds no factor: the first one is missing.
    if (folder.error().not_found()) return fail(kMissingFactor);
    return fail(cannot_list + folder.error().message);
  }
  const int dir = folder->get();
  std::set<std::string, std::less<>> expected;
  std::vector<std::uint8_t> buffer;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (char side : {'a', 'b'}) {
      const std::string name = file_name(i, targets[i], side);
      expected.insert(name);
      const std::optional<std::uint64_t> bytes = fp16_bytes(side == 'a' ? targets[i].a_shape : targets[i].b_shape);
      if (!bytes) return fail(converted(label, "factor byte count overflowed."));
      QOR_CHECK(verify_fp16_factor_at(dir, name, *bytes, buffer));
    }
  }
  auto names = platform::list_dir(dir);
  if (!names) return fail(cannot_list + names.error().message);
  std::set<std::string, std::less<>> present;
  for (const std::string& name : *names) {
    auto info = platform::describe_at(dir, name);
    if (!info) return fail(info.error().message);
    if (!info->is_regular() || info->redirected()) return fail(converted(label, "factor directory contains an unsafe entry."));
    if (!is_valid_utf8(name)) return fail(converted(label, "factor filename is invalid."));
    present.insert(name);
  }
  // Every expected file was verified above, so any difference is something more.
  if (present != expected) return fail(converted(label, "factor directory contains unexpected files."));
  return {};
}

Status check_krea2_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors) {
  return check_layout_inventory(factor_folder, factors, krea2_factor_layout(), "LoRA",
                                "The converted LoRA factor inventory is incomplete.");
}

Status check_flux2_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors) {
  return check_layout_inventory(factor_folder, factors, flux2_klein_factor_layout(), "FLUX.2",
                                "The converted FLUX.2 LoRA factor inventory is incomplete.");
}

Status check_zimage_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors) {
  return check_layout_inventory(factor_folder, factors, zimage_factor_layout(), "Z-Image",
                                "The converted Z-Image LoRA factor inventory is incomplete.");
}

}  // namespace qor::formats
