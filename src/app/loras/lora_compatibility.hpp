#pragma once
// Which LoRA may run on which image model. The LoRA side is its signed manifest: runtime, rank
// class, factor layout, strength range, format version and the models it declares; the model side
// is the LoRA contract the engine reports for it. Pure functions of their arguments and the
// built-in tables.
#include <string>
#include <string_view>
#include <vector>

#include "app/loras/accepted_contracts.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::loras {

using formats::CompatibleModel;
using formats::lora_bundle::Manifest;

// The models a manifest declares: its compatibleModel (one or none) in format version 1, its
// compatibleModels in any other.
std::vector<CompatibleModel> lora_candidates(const Manifest& manifest);

// Whether the LoRA is built for an interface the application supports, whichever models are
// installed: a Z-Image, FLUX.2 Klein or Krea 2 runtime, rank class, factor layout and strength
// range, and a declaration of one of that family's models with its expected graph fingerprint.
bool declares_supported_lora_interface(const Manifest& manifest);

// True at the first candidate bound to the Krea 2 contract whose model is on the Krea 2 roster
// and whose fingerprint is that model's expected one.
bool matches_krea2_factor_contract(const std::vector<CompatibleModel>& candidates);

// The binding under which the LoRA may run on the model, in this order: the two runtimes name
// one family ("<name> is not compatible with this exact <model id> graph and runtime."), the
// factor interface of the model's contract ("<name> does not satisfy this model's accepted
// Z-Image LoRA factor interface.", "... FLUX.2 LoRA ...", "... accepted LoRA ..."), then the
// first candidate declaring the model's id, contract id and fingerprint; failing that, a format-2
// Krea 2 LoRA declaring any qualified Krea 2 graph may run on any accepted Krea 2 model, bound to
// that model's own record; otherwise the first message. <name> is the manifest's displayName.
Result<CompatibleModel> check_lora_model_interface(const Manifest& manifest, const ImageModelLoraContract& contract);

// check_lora_model_interface's message only.
Status check_lora_model_compatibility(const Manifest& manifest, const ImageModelLoraContract& contract);

// Whether check_lora_model_interface succeeds.
bool lora_fits_model_contract(const Manifest& manifest, const ImageModelLoraContract& contract);

// The contracts of the models in the engine's model list (by id, in ascending byte order) that
// accept the LoRA. Models whose contract cannot be read are left out; a list without a "models"
// object gives none.
std::vector<ImageModelLoraContract> collect_installed_model_contracts(const json::Value& models,
                                                                      const Manifest& manifest);

// One contract per id, in the ids' order, or the first model's message.
Result<std::vector<ImageModelLoraContract>> collect_model_lora_contracts(const std::vector<std::string>& ids,
                                                                         const json::Value& models);

// The ids when each is 1 to 100 ASCII letters, digits, "_" and "-"; else "Select a valid
// installed model.".
Result<std::vector<std::string>> validate_model_ids(std::vector<std::string> ids);

// The ids without later repetitions, in the order of their first occurrence.
std::vector<std::string> dedupe_model_ids(const std::vector<std::string>& ids);

}  // namespace qor::app::loras
