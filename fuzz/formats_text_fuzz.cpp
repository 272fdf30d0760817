// The small text formats of runtime packages: armored key and signature files and the baseline
// index. Any bytes give a value or a message, never a crash; what is accepted re-encodes exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/baseline/baseline_index.hpp"
#include "formats/runtime/armored.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = qor::formats::parse_publisher_key(text)) {
    auto again = qor::formats::armor_control(qor::formats::kPublicKeyLabel, *key);
    if (again != text) __builtin_trap();
  }
  (void)qor::formats::parse_manifest_signature(text);
  if (auto index = qor::formats::read_baseline_index(text)) {
    if (qor::formats::encode_baseline_index(*index) != text) __builtin_trap();
  }
  return 0;
}
