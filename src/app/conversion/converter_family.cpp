/*
 * Describes three converters as constants and picks one for a contract. The two pickers differ on
 * a contract that matches none: conversion_family falls through to Krea 2, so it needs a contract
 * that was checked before, while converter_family_of tests all three and fails. The constants have
 * static storage, so the returned references and pointers stay valid and may be kept.
 */
#include "app/conversion/converter_family.hpp"

#include "app/loras/accepted_contracts.hpp"
#include "formats/conversion/lora_converted_factors.hpp"

namespace qor::app::conversion {

const ConverterFamily& zimage_converter_family() {
  // The values are positional and must follow the member order of ConverterFamily; swapping the
  // two adjacent family names or the two numbers would still compile.
  static constexpr ConverterFamily family{"convert-zimage-turbo-512-lora.py", "zimage-turbo-512", "zimage-turbo-512",
                                          210, 16, formats::check_zimage_factor_inventory};
  return family;
}

const ConverterFamily& flux2_klein_converter_family() {
  static constexpr ConverterFamily family{"convert-flux2-klein-9b-lora.py", "flux2-klein-9b", "flux2-klein-9b", 144,
                                          16, formats::check_flux2_factor_inventory};
  return family;
}

const ConverterFamily& krea2_converter_family() {
  // Here the candidate family and the model family differ ("krea2" and "krea2-realism"), so one
  // cannot stand in for the other; run_lora_converter checks the result against the model family.
  static constexpr ConverterFamily family{"convert-krea2-lora.py", "krea2", "krea2-realism", 256, 32,
                                          formats::check_krea2_factor_inventory};
  return family;
}

const ConverterFamily& conversion_family(const studio::ImageModelLoraContract& first) {
  if (loras::is_accepted_zimage_contract(first)) return zimage_converter_family();
  if (loras::is_accepted_flux2_klein_contract(first)) return flux2_klein_converter_family();
  return krea2_converter_family();
}

Result<const ConverterFamily*> converter_family_of(const studio::ImageModelLoraContract& first) {
  if (loras::is_accepted_flux2_klein_contract(first)) return &flux2_klein_converter_family();
  if (loras::is_accepted_zimage_contract(first)) return &zimage_converter_family();
  if (loras::is_accepted_krea2_contract(first)) return &krea2_converter_family();
  return fail("The selected model does not expose an accepted LoRA converter.");
}

}  // namespace qor::app::conversion
