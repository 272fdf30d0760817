/*
 * Decides whether a LoRA's manifest and a model's reported contract fit together.
 * check_lora_model_interface makes the full decision and gives either a binding or a message; the
 * status form, the boolean form and the collection of installed contracts all rest on it.
 * declares_supported_lora_interface answers a separate question from the manifest alone, with a
 * fixed rank class for each family instead of a model's set. The remaining functions prepare the
 * lists of ids and contracts that callers pass on, and no state is kept between calls.
 */
#include "app/loras/lora_compatibility.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_graphs.hpp"

namespace qor::app::loras {
namespace {

using formats::lora_bundle::RuntimeRequirement;

constexpr std::size_t kMaxModelIdLength = 100;

// The two versions are interchangeable wherever this is used: a manifest with "2" pairs with a
// model reporting "3", and the other way round.
bool is_krea2_runtime_version(std::string_view version) { return version == "2" || version == "3"; }

bool is_runtime(const RuntimeRequirement& runtime, std::string_view id, std::string_view version) {
  return runtime.id == id && runtime.version == version;
}

bool is_krea2_runtime(std::string_view id, std::string_view version) {
  return id == formats::kKrea2RuntimeId && is_krea2_runtime_version(version);
}

// Both sides run one family's runtime.
bool runtimes_pair(const Manifest& m, const ImageModelLoraContract& c) {
  const std::string_view id = c.runtime_capability_id;
  const std::string_view version = c.runtime_capability_version;
  // Z-Image pairs only "2" with "2" and FLUX.2 only "3" with "3". A manifest that is neither falls
  // to the Krea 2 test, which is false for a runtime of any other id.
  if (is_runtime(m.runtime, formats::kZImageRuntimeId, "2")) return id == formats::kZImageRuntimeId && version == "2";
  if (is_runtime(m.runtime, formats::kFlux2RuntimeId, "3")) return id == formats::kFlux2RuntimeId && version == "3";
  return is_krea2_runtime(m.runtime.id, m.runtime.version) && is_krea2_runtime(id, version);
}

bool has_rank_class(const ImageModelLoraContract& c, const Manifest& m) {
  return c.rank_classes.contains(m.rank_class);
}

// The LoRA's strength range and the model's share at least one value.
bool scales_overlap(const Manifest& m, const ImageModelLoraContract& c) {
  // Both ranges include their ends: 0.5 to 1.0 and 1.0 to 2.0 share the value 1.0 and pass, while
  // 0.5 to 0.9 against 1.0 to 2.0 does not.
  return m.scale.minimum <= c.scale_maximum && m.scale.maximum >= c.scale_minimum;
}

// The comparisons are exact, and the default counts as well as the range: 0.0 to 1.0 with a
// default of 0.8 fails.
bool is_zimage_scale(const Manifest& m) {
  return m.scale.default_scale == 1.0 && m.scale.minimum == 0.0 && m.scale.maximum == 1.0;
}

// The range must shrink to the single value 1.0; default_scale plays no part.
bool is_fixed_scale(const Manifest& m) { return m.scale.minimum == 1.0 && m.scale.maximum == 1.0; }

// Shared by the check of the contract's interface and by the wider Krea 2 rule in
// check_lora_model_interface, so a change here affects both.
bool fits_krea2_interface(const Manifest& m, const ImageModelLoraContract& c) {
  return is_accepted_krea2_contract(c) && has_rank_class(c, m) && formats::factors_match_krea2_abi(m.factors) &&
         scales_overlap(m, c);
}

// The factor interface the model's contract id names; contracts of other ids have none to check.
Status check_factor_interface(const Manifest& m, const ImageModelLoraContract& c) {
  const std::string& name = m.display_name;
  if (c.contract_id == formats::kZImageContractId) {
    // The four conditions share one message, so the text does not tell which of them failed.
    if (!is_accepted_zimage_contract(c) || !has_rank_class(c, m) || !formats::factors_match_zimage_abi(m.factors) ||
        !is_zimage_scale(m)) {
      return fail(name + " does not satisfy this model's accepted Z-Image LoRA factor interface.");
    }
  } else if (c.contract_id == formats::kFlux2KleinContractId) {
    if (!is_accepted_flux2_klein_contract(c) || !has_rank_class(c, m) ||
        !formats::factors_match_flux2_klein_abi(m.factors) || !is_fixed_scale(m)) {
      return fail(name + " does not satisfy this model's accepted FLUX.2 LoRA factor interface.");
    }
  } else if (c.contract_id == formats::kKrea2ContractId) {
    if (!fits_krea2_interface(m, c)) {
      return fail(name + " does not satisfy this model's accepted LoRA factor interface.");
    }
  }
  return {};
}

bool declares(const std::vector<CompatibleModel>& candidates, std::string_view model_id, std::string_view contract_id,
              std::string_view fingerprint) {
  // All three values must match within one candidate; an id from one and a fingerprint from
  // another do not add up to a declaration.
  return std::any_of(candidates.begin(), candidates.end(), [&](const CompatibleModel& c) {
    return c.id == model_id && c.lora_contract_id == contract_id && c.graph_fingerprint == fingerprint;
  });
}

// A family model's declaration with the fingerprint this build expects of it.
bool declares_expected(const std::vector<CompatibleModel>& candidates, std::string_view model_id,
                       std::string_view contract_id) {
  // A model without an expected fingerprint gives false, whatever the manifest declares for it.
  const auto fingerprint = formats::expected_graph_fingerprint(model_id);
  return fingerprint && declares(candidates, model_id, contract_id, *fingerprint);
}

std::string not_compatible(const Manifest& m, const ImageModelLoraContract& c) {
  return m.display_name + " is not compatible with this exact " + c.model_id + " graph and runtime.";
}

}  // namespace

std::vector<CompatibleModel> lora_candidates(const Manifest& manifest) {
  if (manifest.format_version != 1) return manifest.compatible_models;
  if (manifest.compatible_model) return {*manifest.compatible_model};
  // With an empty list every search over the candidates fails, so a format 1 manifest without a
  // model passes neither the support check nor the model check.
  return {};
}

bool matches_krea2_factor_contract(const std::vector<CompatibleModel>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const CompatibleModel& c) {
    // Used as an optional fingerprint, not as a yes or no: it is empty for a model that does not
    // qualify, and is tested before it is dereferenced below.
    const auto fingerprint = formats::is_qualified_krea2_graph(c.id);
    return c.lora_contract_id == formats::kKrea2ContractId && fingerprint && c.graph_fingerprint.size() == 64 &&
           c.graph_fingerprint == *fingerprint;
  });
}

// The runtime id selects one branch and that branch's answer is final, so a Z-Image manifest with
// runtime version "3" is refused without the other families being tried.
bool declares_supported_lora_interface(const Manifest& m) {
  const std::vector<CompatibleModel> candidates = lora_candidates(m);
  if (m.runtime.id == formats::kZImageRuntimeId) {
    return m.runtime.version == "2" && m.rank_class == 16 && is_zimage_scale(m) &&
           formats::factors_match_zimage_abi(m.factors) &&
           declares_expected(candidates, formats::kZImageModelId, formats::kZImageContractId);
  }
  if (m.runtime.id == formats::kKrea2RuntimeId) {
    // The strength range only has to contain 1.0: 0.5 to 1.5 passes and 0.0 to 0.9 does not. The
    // other two families demand an exact range.
    return is_krea2_runtime_version(m.runtime.version) && m.rank_class == 32 &&
           formats::factors_match_krea2_abi(m.factors) && m.scale.minimum <= 1.0 && m.scale.maximum >= 1.0 &&
           matches_krea2_factor_contract(candidates);
  }
  if (m.runtime.id == formats::kFlux2RuntimeId) {
    return m.runtime.version == "3" && m.rank_class == 16 && is_fixed_scale(m) &&
           formats::factors_match_flux2_klein_abi(m.factors) &&
           declares_expected(candidates, formats::kFlux2KleinModelId, formats::kFlux2KleinContractId);
  }
  return false;
}

Result<CompatibleModel> check_lora_model_interface(const Manifest& m, const ImageModelLoraContract& c) {
  // Comes first so that a LoRA of another family gets the general refusal and not a message about
  // its factors.
  if (!runtimes_pair(m, c)) return fail(not_compatible(m, c));
  QOR_CHECK(check_factor_interface(m, c));
  const std::vector<CompatibleModel> candidates = lora_candidates(m);
  for (const CompatibleModel& candidate : candidates) {
    if (candidate.id == c.model_id && candidate.lora_contract_id == c.contract_id &&
        candidate.graph_fingerprint == c.graph_fingerprint) {
      return candidate;
    }
  }
  // A Krea 2 LoRA made for one qualified graph runs on every accepted one.
  if (m.format_version == 2 && is_krea2_runtime(m.runtime.id, m.runtime.version) &&
      is_krea2_runtime(c.runtime_capability_id, c.runtime_capability_version) && fits_krea2_interface(m, c) &&
      matches_krea2_factor_contract(candidates)) {
    // The binding is built from the model's contract because no candidate names this exact graph.
    // The condition repeats fits_krea2_interface since check_factor_interface lets contracts with
    // an id it does not know pass unchecked.
    return CompatibleModel{c.model_id, c.contract_id, c.graph_fingerprint};
  }
  return fail(not_compatible(m, c));
}

Status check_lora_model_compatibility(const Manifest& manifest, const ImageModelLoraContract& contract) {
  QOR_CHECK(check_lora_model_interface(manifest, contract));
  return {};
}

bool lora_fits_model_contract(const Manifest& manifest, const ImageModelLoraContract& contract) {
  return check_lora_model_interface(manifest, contract).has_value();
}

std::vector<ImageModelLoraContract> collect_installed_model_contracts(const json::Value& models,
                                                                      const Manifest& manifest) {
  const json::Value* member = models.find("models");
  const json::Object* entries = member ? member->if_object() : nullptr;
  if (!entries) return {};
  // The views point at the keys inside models, so sorting them leaves the object's own order
  // alone; they are valid only while models is unchanged.
  std::vector<std::string_view> ids;
  for (const json::Member& entry : *entries) ids.push_back(entry.key);
  std::sort(ids.begin(), ids.end());
  std::vector<ImageModelLoraContract> out;
  for (std::string_view id : ids) {
    // An unreadable contract drops only its own model here, whereas collect_model_lora_contracts
    // fails as a whole.
    auto contract = studio::image_model_lora_contract(models, id);
    if (contract && lora_fits_model_contract(manifest, *contract)) out.push_back(std::move(contract).value());
  }
  return out;
}

Result<std::vector<ImageModelLoraContract>> collect_model_lora_contracts(const std::vector<std::string>& ids,
                                                                         const json::Value& models) {
  std::vector<ImageModelLoraContract> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    QOR_TRY(ImageModelLoraContract contract, studio::image_model_lora_contract(models, id));
    out.push_back(std::move(contract));
  }
  return out;
}

Result<std::vector<std::string>> validate_model_ids(std::vector<std::string> ids) {
  // One bad id refuses the whole list. An empty list passes, so the number of ids is the caller's
  // to check.
  for (const std::string& id : ids) {
    if (!is_ascii_word_id(id, kMaxModelIdLength)) return fail("Select a valid installed model.");
  }
  return ids;
}

std::vector<std::string> dedupe_model_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // The views refer to the strings in ids, which do not change during the loop. Views of the
  // strings in out could dangle when that vector grows.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // insert reports whether the id was new, so {"b", "a", "b"} gives {"b", "a"}.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace qor::app::loras
