/*
 * Builds a model's LoRA contract from the registry's JSON, stopping at the first check that fails.
 * image_model_lora_contract finds the model's entry, confirms that it is available and reads the
 * identifiers, selection limit, rank classes and strength range through the small helpers. Checks
 * that span several values come last, once all of them have been read. The order of the checks
 * decides which message the user sees when an entry has more than one fault.
 */
#include "app/studio/lora_contract.hpp"

#include <cmath>
#include <utility>

namespace qor::app::studio {
namespace {

constexpr std::size_t kMaxModelIdLength = 100;
constexpr std::uint64_t kMaxRankClass = 1024;

// Compares against ASCII ranges, so the answer does not depend on the locale and the bytes of an
// accented UTF-8 letter are refused. An id of 100 characters passes and one of 101 fails.
bool is_valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Null stands for both a missing member and one of another type, so callers need a single test.
const json::Object* object_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->if_object() : nullptr;
}

// A float 1.0 is not the integer 1: only the unsigned integer kind counts.
bool is_unsigned_integer(const json::Value* value, std::uint64_t wanted) {
  const std::uint64_t* n = value ? value->if_unsigned() : nullptr;
  return n && *n == wanted;
}

}  // namespace

Result<std::string> lora_contract_string(const json::Object& object, std::string_view member) {
  const json::Value* value = object.find(member);
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text || text->empty()) return fail("The image model has an invalid LoRA " + std::string(member) + ".");
  return *text;
}

// Zero and 1025 are refused. An empty array passes here with an empty result, and
// image_model_lora_contract refuses it later.
Result<std::vector<std::uint64_t>> parse_rank_classes(const json::Array& elements) {
  std::vector<std::uint64_t> classes;
  classes.reserve(elements.size());
  for (const json::Value& element : elements) {
    const std::uint64_t* n = element.if_unsigned();
    if (!n || *n < 1 || *n > kMaxRankClass) return fail("The image model has invalid LoRA rank classes.");
    classes.push_back(*n);
  }
  return classes;
}

std::set<std::uint64_t> sorted_rank_classes(const std::vector<std::uint64_t>& rank_classes) {
  return {rank_classes.begin(), rank_classes.end()};
}

Result<ImageModelLoraContract> image_model_lora_contract(const json::Value& registry, std::string_view model_id) {
  if (!is_valid_model_id(model_id)) return fail("Select a valid installed model.");
  const json::Value* models = registry.find("models");
  const json::Value* found = models && models->is_object() ? models->find(model_id) : nullptr;
  const json::Object* entry = found ? found->if_object() : nullptr;
  if (!entry) return fail("The compatible image model is not installed.");
  const json::Value* available = entry->find("available");
  // if_bool yields a pointer, so the value must be read as well: a missing member, a non-boolean
  // and false all count as unavailable.
  if (!available || available->if_bool() == nullptr || !*available->if_bool()) {
    return fail("The compatible image model is installed but unavailable.");
  }
  const json::Object* lora = object_member(*entry, "loraContract");
  if (!lora) return fail("The compatible image model does not declare a signed LoRA contract.");
  const json::Object* runtime = object_member(*entry, "runtimeCapability");
  if (!runtime) return fail("The compatible image model does not declare an executable runtime.");
  const json::Value* rank_value = lora->find("rankClasses");
  const json::Array* rank_array = rank_value ? rank_value->if_array() : nullptr;
  // Only the array's type is checked at this point; its elements are parsed after the identifiers
  // and the selection limit.
  if (!rank_array) return fail("The image model has invalid LoRA rank classes.");

  ImageModelLoraContract contract;
  contract.model_id = std::string(model_id);
  QOR_TRY(contract.contract_id, lora_contract_string(*lora, "id"));
  QOR_TRY(contract.graph_fingerprint, lora_contract_string(*lora, "graphFingerprint"));
  QOR_TRY(contract.runtime_capability_id, lora_contract_string(*runtime, "id"));
  QOR_TRY(contract.runtime_capability_version, lora_contract_string(*runtime, "version"));
  // Exactly 1 is accepted, which is why the field below is set to a constant.
  if (!is_unsigned_integer(lora->find("maximumSelected"), 1)) {
    return fail("The image model has an invalid LoRA selection limit.");
  }
  contract.maximum_selected = 1;
  QOR_TRY(std::vector<std::uint64_t> listed, parse_rank_classes(*rank_array));
  contract.rank_classes = sorted_rank_classes(listed);

  const json::Object* scale = object_member(*lora, "scale");
  const json::Value* minimum = scale ? scale->find("minimum") : nullptr;
  // A missing `scale` leaves `minimum` null and returns here, so `scale` can be dereferenced on
  // the next line.
  if (!minimum || !minimum->is_number()) return fail("The image model has an invalid LoRA strength range.");
  const json::Value* maximum = scale->find("maximum");
  if (!maximum || !maximum->is_number()) return fail("The image model has an invalid LoRA strength range.");
  contract.scale_minimum = *minimum->as_double();
  contract.scale_maximum = *maximum->as_double();

  // Comparing sizes detects duplicates: [16, 32, 16] lists three classes but the set holds two, so
  // it is refused. The finite checks are needed because a comparison with NaN is false and would
  // let it through. Equal minimum and maximum are accepted.
  if (!std::isfinite(contract.scale_minimum) || contract.rank_classes.empty() ||
      contract.rank_classes.size() != listed.size() || contract.scale_minimum > contract.scale_maximum ||
      !std::isfinite(contract.scale_maximum)) {
    return fail("The image model has an invalid LoRA compatibility contract.");
  }
  return contract;
}

}  // namespace qor::app::studio
