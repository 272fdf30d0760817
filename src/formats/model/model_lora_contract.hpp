#pragma once
// The signed LoRA contract of a generation model's intake ("loraContract"): the contract id that
// compatible LoRA packages name, the fingerprint of the compiled graph their factors must fit,
// the accepted ranks, one selected LoRA at a time and the scale range.
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::formats::model_bundle {

// Accepts an absent contract. Otherwise refuses one for a video runtime, then checks the five
// members in order, then refuses the Krea 2 runtime in version "1", which cannot apply LoRAs.
Status validate_intake_lora_contract(const json::Value* contract, std::string_view runtime_id,
                                     std::string_view runtime_version);

}  // namespace qor::formats::model_bundle
