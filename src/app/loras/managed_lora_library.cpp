/*
 * Adapts the managed store on disk to the interface the studio uses: the object holds just the
 * root path and forwards each call to the free function that does the work, caching no result
 * itself.
 */
#include "app/loras/managed_lora_library.hpp"

#include <utility>

#include "app/loras/installation_identity.hpp"
#include "app/loras/lora_compatibility.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_receipt.hpp"

namespace qor::app::loras {
namespace {

class ManagedLoraLibrary final : public studio::LoraLibrary {
 public:
  explicit ManagedLoraLibrary(std::filesystem::path managed_root) : managed_root_(std::move(managed_root)) {}

  Result<ManagedLora> find_managed_lora(std::string_view installation_id) const override {
    // The namespace qualifier is needed: unqualified, the name would find this member, not the
    // free function.
    return loras::find_managed_lora(managed_root_, installation_id);
  }
  Result<CompatibleModel> check_lora_model_interface(const Manifest& manifest,
                                                     const ImageModelLoraContract& contract) const override {
    return loras::check_lora_model_interface(manifest, contract);
  }
  Result<Manifest> inspect_installed_lora_manifest(const std::filesystem::path& directory) const override {
    // The directory is used as the caller gives it; it is not compared with managed_root_ here.
    return formats::inspect_installed_lora_manifest(directory);
  }
  Result<std::string> installed_lora_manifest_sha256(const std::filesystem::path& directory) const override {
    return formats::installed_lora_manifest_sha256(directory);
  }

 private:
  // Set once at construction and read only by find_managed_lora.
  std::filesystem::path managed_root_;
};

}  // namespace

std::shared_ptr<const studio::LoraLibrary> managed_lora_library(std::filesystem::path managed_root) {
  return std::make_shared<const ManagedLoraLibrary>(std::move(managed_root));
}

}  // namespace qor::app::loras
