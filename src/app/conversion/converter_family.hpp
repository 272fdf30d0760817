#pragma once
// The three converter families and the facts each fixes for a conversion: its converter script,
// the candidate family a source must have been inspected as, the model family its converter
// reports, the number of factors, the rank class and the check of the converter's output.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/studio/lora_contract.hpp"
#include "core/result.hpp"
#include "formats/records/package_records.hpp"

namespace qor::app::conversion {

struct ConverterFamily {
  std::string_view script_name;
  std::string_view candidate_family;
  std::string_view model_family;
  std::uint64_t factor_count = 0;
  std::uint64_t rank_class = 0;
  // The converter's factor records are the family's exact layout, and its factor folder holds
  // exactly those files.
  Status (*check_factor_inventory)(const std::filesystem::path& factor_folder,
                                   const std::vector<formats::FactorRecord>& factors) = nullptr;
};

const ConverterFamily& zimage_converter_family();
const ConverterFamily& flux2_klein_converter_family();
const ConverterFamily& krea2_converter_family();

// The family of a conversion whose first contract this is: Z-Image when it is the accepted Z-Image
// contract, else FLUX.2 Klein when it is that one, else Krea 2 (the contracts were checked before).
const ConverterFamily& conversion_family(const studio::ImageModelLoraContract& first);

// The family whose converter serves the contract: FLUX.2 Klein, Z-Image, then Krea 2 are tried;
// none is "The selected model does not expose an accepted LoRA converter.".
Result<const ConverterFamily*> converter_family_of(const studio::ImageModelLoraContract& first);

}  // namespace qor::app::conversion
