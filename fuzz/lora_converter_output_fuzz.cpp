// A LoRA converter's standard output: any bytes give a result or one of the run's sentences, and
// any line a progress point or nothing, never a crash. What is accepted keeps its promises: a
// result repeats every expected fact and carries its factor root; a point lies within its total.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/conversion/lora_converter_output.hpp"

namespace fm = qor::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const fm::ConverterExpectations expected{"flux2-klein-9b", "flux2-klein-9b-factor-input-rank16-v1", 16,
                                           std::string(64, 'a'), 1000, 144};
  auto result = fm::read_converter_result(output, expected);
  if (result) {
    const qor::json::Value* root = result->record.find("factorRoot");
    const qor::json::Value* tensors = result->record.find("tensorCount");
    if (!root || !root->if_string() || *root->if_string() != result->factor_root || !tensors ||
        !tensors->if_unsigned() || *tensors->if_unsigned() != 288) {
      __builtin_trap();
    }
    if (!fm::find_conversion_result_line(output)) __builtin_trap();
  } else if (result.error().message.empty()) {
    __builtin_trap();
  }
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    if (auto point = fm::parse_converter_progress(line, 144)) {
      if (point->total != 144 || point->completed < 1 || point->completed > point->total) __builtin_trap();
    }
  }
  return 0;
}
