// Safetensors LoRA headers: any bytes give an inspection or one of the inspection's texts, never a
// crash, before a data region of several sizes. What inspects holds its counts together, and its
// record writes out as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/conversion/lora_safetensors.hpp"

namespace fm = qor::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t data_length : {std::uint64_t{0}, std::uint64_t{4096}, std::numeric_limits<std::uint64_t>::max()}) {
    auto inspected = fm::inspect_safetensors_header(header, data_length);
    if (!inspected) {
      if (inspected.error().message.empty()) __builtin_trap();
      continue;
    }
    const fm::SafetensorsInspection& i = *inspected;
    if (i.source_tensor_count != i.tensor_count + i.alpha_count || i.complete_pairs > i.target_count ||
        i.incomplete_pairs != i.target_count - i.complete_pairs || i.candidate_triggers.size() > 16 ||
        i.candidate_compatible == i.candidate_family.empty() || i.metadata.size() > 32) {
      __builtin_trap();
    }
    for (std::size_t k = 1; k < i.ranks.size(); ++k) {
      if (i.ranks[k - 1] >= i.ranks[k]) __builtin_trap();
    }
    const std::string text = qor::json::to_compact(i.to_json_value(), qor::json::KeyOrder::sorted);
    if (!qor::json::parse(text)) __builtin_trap();
  }
  return 0;
}
