#pragma once
// A converter family's sample LoRA source, as a conversion would leave it for the package writer:
//   DIR/source/factors/   every factor file of the family's layout, with its exact name and size,
//                         zero-filled (sparse: the files are extended, not written);
//   DIR/LICENSE.txt       a short development licence;
//   DIR/pack-definition.json
//                         a format-2 local-test LoRA declaring the family's supported interface:
//                         its runtime, rank class, strength range, exact factor records, and its
//                         models (Z-Image "z-image-turbo-512", FLUX.2 Klein "flux2-klein-9b-npu",
//                         Krea 2 the five roster models) with this build's graph fingerprints.
// "qor-lora-devkit pack DIR/source DIR/pack-definition.json DIR/LICENSE.txt KEY OUT" packs it.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "formats/records/package_records.hpp"

namespace qor::devkit {

// Writes the sample of the family ("zimage-turbo-512", "flux2-klein-9b" or "krea2") into dir,
// creating dir and its parents as needed; a factor file already there is refused.
Status write_lora_sample(std::string_view family, const std::filesystem::path& dir);

// Writes every factor file of the records (the file name of each "payload/factors/" path) into the
// open folder dir, zero-filled and sparse, each of its FP16 byte count; returns their total.
Result<std::uint64_t> write_zero_factor_files(int dir, const std::vector<formats::FactorRecord>& factors);

}  // namespace qor::devkit
