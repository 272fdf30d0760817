// Model manifests and install receipts: any bytes give a record or a message, never a crash.
// What reads as a manifest writes back to text that reads as the same manifest, and reads the
// same from a parsed value as from the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_receipt.hpp"

namespace mb = qor::formats::model_bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = mb::parse_model_manifest(text)) {
    auto again = mb::parse_model_manifest(mb::encode_model_manifest(*manifest));
    if (!again || *again != *manifest) __builtin_trap();
    auto value = qor::json::parse(text, {.duplicates = qor::json::DuplicateKeys::keep_last});
    if (!value) __builtin_trap();
    auto from_value = mb::Manifest::json_record().read(*value);
    if (!from_value || *from_value != *manifest) __builtin_trap();
    (void)mb::check_model_manifest(*manifest, qor::Ed25519PublicKey{});
  }
  (void)mb::verify_install_receipt_bytes(text);
  (void)mb::legacy_receipt_manifest(text);
  return 0;
}
