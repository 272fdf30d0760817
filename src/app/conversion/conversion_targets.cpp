/*
 * Turns the engine's model list into the image models a LoRA source can be converted for, and a
 * request's model ids into the contracts a conversion runs against. Listing is lenient, since a
 * model whose contract is unreadable or unaccepted is just left out, while a request stops at its
 * first bad id. Once the source's family is known, resolve_conversion_contracts keeps the single
 * requested contract or replaces the request with the whole Krea 2 roster. The last helpers reduce
 * those contracts to package records and id sets. No state is kept between calls.
 */
#include "app/conversion/conversion_targets.hpp"

#include <algorithm>

#include "app/loras/accepted_contracts.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_graphs.hpp"
#include "formats/model/model_support.hpp"

namespace qor::app::conversion {
namespace {

constexpr std::string_view kNoSharedConverter =
    "The selected source and image models do not share an accepted LoRA converter.";
constexpr std::string_view kNoKrea2Target = "Choose at least one supported Krea 2 LoRA target.";

// The family whose accepted contract this is, tried in the order the target list names them.
const formats::FactorLayout* accepting_family(const ImageModelLoraContract& c) {
  // The first match wins and its layout supplies the candidateFamily and rankClass of the target.
  // The pointer refers to the layout function's own object, so callers must not free it.
  if (loras::is_accepted_flux2_klein_contract(c)) return &formats::flux2_klein_factor_layout();
  if (loras::is_accepted_zimage_contract(c)) return &formats::zimage_factor_layout();
  if (loras::is_accepted_krea2_contract(c)) return &formats::krea2_factor_layout();
  return nullptr;
}

// The views point at the keys inside models, so models must outlive the result and stay unchanged
// while it is used. A missing or non-object "models" member gives an empty list.
std::vector<std::string_view> sorted_model_ids(const json::Value& models) {
  const json::Value* member = models.find("models");
  const json::Object* entries = member ? member->if_object() : nullptr;
  std::vector<std::string_view> ids;
  if (!entries) return ids;
  for (const json::Member& entry : *entries) ids.push_back(entry.key);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::optional<json::Value> lora_conversion_target(const json::Value& models, std::string_view model_id,
                                                  const json::Value& entry) {
  auto contract = studio::image_model_lora_contract(models, model_id);
  // The reader's error is dropped here, so one unreadable model does not spoil the whole list.
  if (!contract) return std::nullopt;
  const formats::FactorLayout* family = accepting_family(*contract);
  if (!family) return std::nullopt;
  const json::Value* name = entry.find("name");
  json::Object runtime;
  runtime.push_back("id", contract->runtime_capability_id);
  runtime.push_back("version", contract->runtime_capability_version);
  // Members in sorted order, as a generic object is written.
  json::Object target;
  target.push_back("candidateFamily", family->family);
  target.push_back("contractId", contract->contract_id);
  target.push_back("fixedScale", 1.0);
  target.push_back("maximumScale", contract->scale_maximum);
  target.push_back("minimumScale", contract->scale_minimum);
  target.push_back("modelId", model_id);
  target.push_back("name", name && name->is_string() ? *name->if_string() : std::string(model_id));
  target.push_back("rankClass", family->rank);
  target.push_back("runtime", std::move(runtime));
  return json::Value(std::move(target));
}

json::Array collect_lora_conversion_targets(const json::Value& models) {
  json::Array targets;
  for (std::string_view id : sorted_model_ids(models)) {
    // Both lookups can be dereferenced unchecked: each id was just read from the keys of this same
    // "models" object, and without that object the loop has no ids.
    if (auto target = lora_conversion_target(models, id, *models.find("models")->find(id))) {
      targets.push_back(std::move(*target));
    }
  }
  return targets;
}

Result<std::vector<ImageModelLoraContract>> collect_conversion_model_contracts(const std::vector<std::string>& ids,
                                                                               const json::Value& models) {
  std::vector<ImageModelLoraContract> out;
  // Holds views of the strings in ids, which the caller keeps alive for the whole call, so no id
  // is copied.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return fail("Choose each compatible image model only once.");
    QOR_TRY(ImageModelLoraContract contract, studio::image_model_lora_contract(models, id));
    const bool accepted = loras::is_accepted_krea2_contract(contract) ||
                          loras::is_accepted_flux2_klein_contract(contract) ||
                          loras::is_accepted_zimage_contract(contract);
    // Two separate conditions: a family must accept the contract, and this application must
    // support its runtime id and version. An accepted contract with an unsupported runtime is
    // refused with the same message.
    if (!accepted || !formats::model_bundle::is_app_supported_model_package(contract.runtime_capability_id,
                                                                            contract.runtime_capability_version)) {
      return fail("That image model does not expose a supported, physically accepted LoRA conversion contract.");
    }
    out.push_back(std::move(contract));
  }
  return out;
}

bool models_differ_in_lora_contract(const std::vector<ImageModelLoraContract>& contracts) {
  // Must come before front() and begin() + 1, which need at least one element. A single contract
  // leaves an empty range, so the answer is also false.
  if (contracts.empty()) return false;
  const ImageModelLoraContract& first = contracts.front();
  return std::any_of(contracts.begin() + 1, contracts.end(), [&](const ImageModelLoraContract& c) {
    return c.contract_id != first.contract_id || c.runtime_capability_id != first.runtime_capability_id ||
           c.runtime_capability_version != first.runtime_capability_version || c.rank_classes != first.rank_classes ||
           c.scale_minimum != first.scale_minimum || c.scale_maximum != first.scale_maximum;
  });
}

Result<std::vector<ImageModelLoraContract>> resolve_conversion_contracts(
    const json::Value& candidate_family, const std::vector<ImageModelLoraContract>& contracts) {
  // A family that is not a string, such as null, gets the same refusal as an unknown one.
  const std::string* family = candidate_family.if_string();
  if (!family) return fail(std::string(kNoSharedConverter));
  // Decided before the count is looked at, so a Krea 2 request may name several models; with two
  // Z-Image contracts, one is false and the request is refused below.
  if (*family == formats::kKrea2Family) return krea2_lora_targets(contracts);
  const bool one = contracts.size() == 1;
  if (*family == formats::kFlux2KleinFamily && one && loras::is_accepted_flux2_klein_contract(contracts[0])) {
    return contracts;
  }
  if (*family == formats::kZImageFamily && one && loras::is_accepted_zimage_contract(contracts[0])) return contracts;
  return fail(std::string(kNoSharedConverter));
}

std::vector<ImageModelLoraContract> krea2_target_contracts(const ImageModelLoraContract& first) {
  std::vector<ImageModelLoraContract> out;
  for (std::string_view id : formats::kKrea2Roster) {
    // Starts from a full copy, so runtime, rank classes and scale range stay those of first; only
    // the model id and fingerprint change. models_differ_in_lora_contract therefore finds no
    // difference within the result.
    ImageModelLoraContract contract = first;
    contract.model_id = std::string(id);
    // Every roster model has a fingerprint: the build's table is made from the same roster.
    contract.graph_fingerprint = std::string(formats::is_qualified_krea2_graph(id).value_or(""));
    out.push_back(std::move(contract));
  }
  return out;
}

Result<std::vector<ImageModelLoraContract>> krea2_lora_targets(const std::vector<ImageModelLoraContract>& contracts) {
  // Only the first contract is checked and used. The others add nothing, because the result is
  // rebuilt from the roster: one requested model or three give the same number of targets.
  if (contracts.empty() || !loras::is_accepted_krea2_contract(contracts.front())) {
    return fail(std::string(kNoKrea2Target));
  }
  std::vector<ImageModelLoraContract> out = krea2_target_contracts(contracts.front());
  // Roster order is not relied on to be sorted, so the output order is fixed here by comparing
  // model ids.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.model_id < b.model_id; });
  return out;
}

std::vector<formats::CompatibleModel> conversion_compatible_models(
    const std::vector<ImageModelLoraContract>& contracts) {
  std::vector<formats::CompatibleModel> out;
  out.reserve(contracts.size());
  for (const ImageModelLoraContract& c : contracts) out.push_back({c.model_id, c.contract_id, c.graph_fingerprint});
  return out;
}

std::set<std::string> conversion_target_model_ids(const std::vector<ImageModelLoraContract>& contracts) {
  std::set<std::string> out;
  // The set drops repeats, so its size can be smaller than the number of contracts.
  for (const ImageModelLoraContract& c : contracts) out.insert(c.model_id);
  return out;
}

const formats::lora_bundle::FileRecord* find_license_file_record(
    const std::vector<formats::lora_bundle::FileRecord>& files) {
  auto found = std::find_if(files.begin(), files.end(),
                            [](const formats::lora_bundle::FileRecord& f) { return f.path == "payload/LICENSE.txt"; });
  // The pointer refers to an element of files, so it is valid only while that vector lives and is
  // not resized; callers must handle null.
  return found == files.end() ? nullptr : &*found;
}

}  // namespace qor::app::conversion
