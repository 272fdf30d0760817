#pragma once
// What the studio needs of the LoRA library: finding an installed LoRA, verifying it on disk,
// the digest of its signed manifest and the model binding it may run under. The library sits
// behind this interface so that the generation check is built and tested on its own; the
// LoRA library implements it over the managed store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/studio/lora_contract.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/records/package_records.hpp"

namespace qor::app::studio {

using formats::CompatibleModel;
using formats::ScaleRange;

using formats::lora_bundle::Manifest;

// An installation found under the managed LoRA root, with the manifest of its verified receipt.
struct ManagedLora {
  std::filesystem::path directory;
  Manifest manifest;
  std::optional<std::string> package_file_name;  // the receipt's; absent for schema 1
};

class LoraLibrary {
 public:
  virtual ~LoraLibrary() = default;

  // The identity rule, the managed root, the entry (a real directory) and its verified receipt.
  // Reads only, apart from preparing the root.
  virtual Result<ManagedLora> find_managed_lora(std::string_view installation_id) const = 0;
  // The binding under which the LoRA may run on the model, or one message. Pure.
  virtual Result<CompatibleModel> check_lora_model_interface(const Manifest& manifest,
                                                             const ImageModelLoraContract& contract) const = 0;
  // The manifest verified against the installed package: receipt, licence record and every
  // payload file hashed. Changes nothing.
  virtual Result<Manifest> inspect_installed_lora_manifest(const std::filesystem::path& directory) const = 0;
  // Lowercase hexadecimal SHA-256 of the signed manifest bytes of the verified receipt.
  virtual Result<std::string> installed_lora_manifest_sha256(const std::filesystem::path& directory) const = 0;
};

// check_lora_model_interface with the binding dropped: only its message counts.
Status check_lora_model_compatibility(const LoraLibrary& library, const Manifest& manifest,
                                      const ImageModelLoraContract& contract);

// 1 to 64 characters of a-z, 0-9 and "-", no "-" first or last, no "--"; else
// "Select a valid installed LoRA.".
Status validate_lora_identity(std::string_view text);

}  // namespace qor::app::studio
