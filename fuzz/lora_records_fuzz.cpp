// LoRA manifests, pack definitions and install receipts: any bytes give a record or a message,
// never a crash. What reads writes back to text that reads as an equal record; a manifest reads
// the same from a parsed value as from the text; the content rules run on whatever reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.hpp"
#include "formats/lora/lora_manifest.hpp"
#include "formats/lora/lora_records.hpp"

namespace fm = qor::formats;
namespace lb = qor::formats::lora_bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = lb::parse_lora_manifest_json(text)) {
    auto again = lb::parse_lora_manifest_json(lb::encode_lora_manifest(*manifest));
    if (!again || *again != *manifest) __builtin_trap();
    auto value = qor::json::parse(text);
    if (!value) __builtin_trap();
    auto from_value = lb::Manifest::json_record().read(*value);
    if (!from_value || *from_value != *manifest) __builtin_trap();
    (void)fm::check_lora_manifest_inventory(*manifest, qor::Ed25519PublicKey{});
  }
  if (auto pack = fm::parse_pack_definition(text)) {
    auto again = fm::parse_pack_definition(fm::encode_pack_definition(*pack));
    if (!again || *again != *pack) __builtin_trap();
    (void)fm::validate_lora_manifest(*pack);
  }
  if (auto receipt = lb::parse_lora_install_receipt(text)) {
    auto again = lb::parse_lora_install_receipt(lb::encode_lora_install_receipt(*receipt));
    if (!again || *again != *receipt) __builtin_trap();
  }
  return 0;
}
