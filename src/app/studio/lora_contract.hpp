#pragma once
// One image model's LoRA contract as the engine's model registry declares it. The generation
// check proves each LoRA selection against it, and the LoRA library and conversion match
// packages to models with it: one reader, the same rules for every caller.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

// Read by image_model_lora_contract; a Krea 2 conversion derives its roster models' contracts by
// copying one and setting the model id and fingerprint.
struct ImageModelLoraContract {
  std::string model_id;
  std::string contract_id;        // loraContract.id
  std::string graph_fingerprint;  // loraContract.graphFingerprint
  std::string runtime_capability_id;
  std::string runtime_capability_version;
  std::uint64_t maximum_selected = 1;
  std::set<std::uint64_t> rank_classes;  // non-empty, each 1 to 1024
  double scale_minimum = 0.0;
  double scale_maximum = 0.0;
};

// Reads the contract of `model_id` from a `GET /api/models` reply; the first failing check gives
// the message.
Result<ImageModelLoraContract> image_model_lora_contract(const json::Value& registry, std::string_view model_id);

// The member's value when it is a non-empty string, else "The image model has an invalid LoRA
// {member}.".
Result<std::string> lora_contract_string(const json::Object& object, std::string_view member);

// The elements of a `rankClasses` array, each a non-negative JSON integer from 1 to 1024, in
// array order.
Result<std::vector<std::uint64_t>> parse_rank_classes(const json::Array& elements);

// Ascending, each value once.
std::set<std::uint64_t> sorted_rank_classes(const std::vector<std::uint64_t>& rank_classes);

}  // namespace qor::app::studio
