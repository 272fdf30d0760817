#pragma once
// The image models a .safetensors LoRA can be converted for (those whose LoRA contract is one of
// the three accepted ones), the contracts of the models a conversion request names, and the
// contracts a conversion finally runs against once the source's family is known. Pure functions
// of the engine's model list and the built-in tables.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/studio/lora_contract.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::conversion {

using studio::ImageModelLoraContract;

// The front end's description of one conversion target, with sorted keys: candidateFamily,
// contractId, fixedScale (1.0), maximumScale, minimumScale, modelId, name (the entry's name when
// it is a string, else the id), rankClass and runtime {id, version}. Nothing when the model's
// contract cannot be read or no family accepts it (FLUX.2 Klein, Z-Image, then Krea 2 are tried).
std::optional<json::Value> lora_conversion_target(const json::Value& models, std::string_view model_id,
                                                  const json::Value& entry);

// The target of every model of the list, in ascending byte order of model id; none when the list
// has no "models" object.
json::Array collect_lora_conversion_targets(const json::Value& models);

// The contracts of the requested models, in request order, each read from the list and accepted
// by a family (Krea 2, FLUX.2 Klein, then Z-Image) whose runtime this application includes. The
// first failure is the result: "Choose each compatible image model only once." (before the
// repeated id is read), the contract reader's message, or "That image model does not expose a
// supported, physically accepted LoRA conversion contract.".
Result<std::vector<ImageModelLoraContract>> collect_conversion_model_contracts(const std::vector<std::string>& ids,
                                                                               const json::Value& models);

// Whether any contract differs from the first in contract id, runtime, rank classes or strength
// range (model ids and fingerprints aside: the Krea 2 roster shares one contract).
bool models_differ_in_lora_contract(const std::vector<ImageModelLoraContract>& contracts);

// The contracts a conversion of a source of that candidate family runs against: a Krea 2 source
// always runs against the whole roster (krea2_lora_targets); a FLUX.2 Klein or Z-Image source
// against the one requested model of its family. Anything else is "The selected source and image
// models do not share an accepted LoRA converter.".
Result<std::vector<ImageModelLoraContract>> resolve_conversion_contracts(
    const json::Value& candidate_family, const std::vector<ImageModelLoraContract>& contracts);

// One contract per Krea 2 roster model, copied from the first contract with the roster model's id
// and expected fingerprint, sorted by model id; "Choose at least one supported Krea 2 LoRA
// target." unless the first contract is an accepted Krea 2 one.
Result<std::vector<ImageModelLoraContract>> krea2_lora_targets(const std::vector<ImageModelLoraContract>& contracts);

// The roster contracts derived from one, in roster order.
std::vector<ImageModelLoraContract> krea2_target_contracts(const ImageModelLoraContract& first);

// The models a converted package declares: each contract's model id, contract id and fingerprint.
std::vector<formats::CompatibleModel> conversion_compatible_models(
    const std::vector<ImageModelLoraContract>& contracts);

// The contracts' model ids, sorted, each once.
std::set<std::string> conversion_target_model_ids(const std::vector<ImageModelLoraContract>& contracts);

// The first record whose path is exactly "payload/LICENSE.txt", if any.
const formats::lora_bundle::FileRecord* find_license_file_record(
    const std::vector<formats::lora_bundle::FileRecord>& files);

}  // namespace qor::app::conversion
