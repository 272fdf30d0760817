#include "app/studio/lora_library.hpp"

#include "core/text.hpp"

namespace qor::app::studio {
namespace {

constexpr std::size_t kMaxLoraIdentityLength = 64;

class NoLoraLibrary final : public LoraLibrary {
 public:
  Result<ManagedLora> find_managed_lora(std::string_view installation_id) const override {
    QOR_CHECK(validate_lora_identity(installation_id));
    return fail("The selected managed LoRA is missing or unsafe.");
  }
  Result<CompatibleModel> check_lora_model_interface(const Manifest& manifest,
                                                     const ImageModelLoraContract& contract) const override {
    return fail(manifest.display_name + " is not compatible with this exact " + contract.model_id +
                " graph and runtime.");
  }
  Result<Manifest> inspect_installed_lora_manifest(const std::filesystem::path&) const override {
    return fail("The selected managed LoRA is missing or unsafe.");
  }
  Result<std::string> installed_lora_manifest_sha256(const std::filesystem::path&) const override {
    return fail("The selected managed LoRA is missing or unsafe.");
  }
};

}  // namespace

Status check_lora_model_compatibility(const LoraLibrary& library, const Manifest& manifest,
                                      const ImageModelLoraContract& contract) {
  QOR_CHECK(library.check_lora_model_interface(manifest, contract));
  return {};
}

Status validate_lora_identity(std::string_view text) {
  if (!is_kebab_id(text, kMaxLoraIdentityLength)) return fail("Select a valid installed LoRA.");
  return {};
}

std::shared_ptr<const LoraLibrary> no_lora_library() {
  static const auto library = std::make_shared<const NoLoraLibrary>();
  return library;
}

}  // namespace qor::app::studio
