/*
 * Puts two small checks in front of the LoRA library's callers: one reduces a model binding to
 * success or failure, the other gives every malformed identity the same message.
 */
#include "app/studio/lora_library.hpp"

#include "core/text.hpp"

namespace qor::app::studio {
namespace {

constexpr std::size_t kMaxLoraIdentityLength = 64;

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

}  // namespace qor::app::studio
