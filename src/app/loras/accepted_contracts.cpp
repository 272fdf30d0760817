/*
 * Decides whether a LoRA contract is one of three exact combinations of facts. Each public
 * function tests what is particular to its family, the model and the runtime version, and leaves
 * the remaining facts to one shared row check. The expected fingerprint is looked up from the
 * contract's own model id, so a model without one is refused.
 */
#include "app/loras/accepted_contracts.hpp"

#include <optional>
#include <string_view>

#include "formats/conversion/lora_graphs.hpp"

namespace qor::app::loras {
namespace {

// The facts every row shares: one selection at a time, a single rank class, the exact strength
// range, and the fingerprint this build expects of the model's graph.
bool is_accepted_row(const ImageModelLoraContract& c, std::optional<std::string_view> fingerprint,
                     std::string_view contract_id, std::string_view runtime_id, std::uint64_t rank_class,
                     double scale_minimum, double scale_maximum) {
  // The presence test comes first because the later terms dereference fingerprint. The length test
  // keeps an empty or shortened expected value from matching an equally short one in the contract.
  // The rank classes are compared as whole sets, so {16, 32} fails where {16} is wanted.
  return fingerprint && fingerprint->size() == 64 && c.graph_fingerprint == *fingerprint &&
         c.contract_id == contract_id && c.runtime_capability_id == runtime_id && c.maximum_selected == 1 &&
         c.rank_classes == std::set<std::uint64_t>{rank_class} && c.scale_minimum == scale_minimum &&
         c.scale_maximum == scale_maximum;
}

}  // namespace

bool is_accepted_flux2_klein_contract(const ImageModelLoraContract& c) {
  return c.model_id == formats::kFlux2KleinModelId && c.runtime_capability_version == "3" &&
         is_accepted_row(c, formats::expected_graph_fingerprint(c.model_id), formats::kFlux2KleinContractId,
                         formats::kFlux2RuntimeId, 16, 1.0, 1.0);
}

bool is_accepted_zimage_contract(const ImageModelLoraContract& c) {
  return c.model_id == formats::kZImageModelId && c.runtime_capability_version == "2" &&
         is_accepted_row(c, formats::expected_graph_fingerprint(c.model_id), formats::kZImageContractId,
                         formats::kZImageRuntimeId, 16, 0.0, 1.0);
}

// No single model id is compared here: the lookup by model id does that work, and a model for
// which it returns nothing fails the row check.
bool is_accepted_krea2_contract(const ImageModelLoraContract& c) {
  return (c.runtime_capability_version == "2" || c.runtime_capability_version == "3") &&
         is_accepted_row(c, formats::is_qualified_krea2_graph(c.model_id), formats::kKrea2ContractId,
                         formats::kKrea2RuntimeId, 32, 1.0, 1.0);
}

}  // namespace qor::app::loras
