// Installed LoRA records: any bytes read as an install receipt, a licence acceptance or a package
// file name give a verdict, never a crash. A receipt that verifies yields a manifest whose own
// acceptance record passes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_receipt.hpp"

namespace fm = qor::formats;

namespace {

const fm::lora_bundle::Manifest& accepted_manifest() {
  static const fm::lora_bundle::Manifest m = [] {
    fm::lora_bundle::Manifest out;
    out.lora_id = "ink-wash";
    out.lora_version = "1.2.0";
    out.publisher_key_id = std::string(64, '0');
    out.license = {"MIT", "https://example.com/mit", "payload/LICENSE.txt"};
    return out;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto receipt = fm::verify_lora_install_receipt(text)) {
    if (!fm::check_lora_license_acceptance(fm::lora_license_acceptance_text(receipt->manifest, 0), receipt->manifest)) {
      __builtin_trap();
    }
  }
  (void)fm::check_lora_license_acceptance(text, accepted_manifest());
  (void)fm::is_valid_lora_package_file_name(text);
  return 0;
}
