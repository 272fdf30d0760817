#pragma once
// The proof of a converter's output: its factor records are exactly the family's layout, and its
// factor folder holds exactly the layout's FP16 files, each of the exact size and holding only
// finite values. Every file is opened without following a link or blocking and judged from its
// descriptor. Names are compared as exact bytes: a factor file written in other letter case is
// missing here, and any other name is unexpected.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/records/package_records.hpp"

namespace qor::formats {

// The records must be the family's exact layout, then the folder is checked with the family's
// targets and names. Errors are user-facing sentences naming the family ("FLUX.2", "Z-Image";
// Krea 2's say "LoRA").
Status check_krea2_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors);
Status check_flux2_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors);
Status check_zimage_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorRecord>& factors);

// Every target's "a" and "b" file (named by file_name) is a verified FP16 factor of the target's
// shape, and the folder holds nothing else; label names the family in the texts.
Status check_family_factor_inventory(const std::filesystem::path& factor_folder, const std::vector<FactorTarget>& targets,
                                     std::string_view label,
                                     std::string (*file_name)(std::size_t index, const FactorTarget& target, char side));

// The entry name of the open folder dir is a regular file of exactly expected_bytes whose 16-bit
// little-endian values are all finite (no value has all five exponent bits set). The file is read
// into buffer, which a caller checking many files keeps between them.
Status verify_fp16_factor_at(int dir, std::string_view name, std::uint64_t expected_bytes,
                             std::vector<std::uint8_t>& buffer);

// Whether every 16-bit little-endian value of the bytes is finite; an odd length is not.
bool all_finite_fp16(const std::uint8_t* data, std::size_t size);

}  // namespace qor::formats
