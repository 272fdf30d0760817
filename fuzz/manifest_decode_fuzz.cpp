// Runtime manifest decoding: any bytes give a manifest or a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/runtime/runtime_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = qor::formats::decode_runtime_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    // Whatever decodes must re-encode to the same bytes.
    auto again = qor::formats::encode_canonical_manifest(*r);
    if (!again || *again != std::string_view(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  }
  return 0;
}
