/*
 * Checks the optional LoRA contract of an intake for shape, value limits and fit with the runtime.
 * The member set is verified first, which lets the later steps look members up without testing for
 * absence. The values are checked and not returned, so success means that the contract may stand
 * as written.
 */
#include "formats/model/model_lora_contract.hpp"

#include <array>
#include <cmath>
#include <set>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "formats/model/model_intake_blocks.hpp"
#include "formats/model/model_support.hpp"

namespace qor::formats::model_bundle {
namespace {

constexpr std::size_t kMaxContractIdBytes = 96;
constexpr std::size_t kMaxRankClasses = 8;
constexpr double kMaxScale = 4.0;
constexpr std::array<std::string_view, 5> kContractMembers = {"id", "graphFingerprint", "maximumSelected",
                                                              "rankClasses", "scale"};
constexpr std::array<std::string_view, 2> kScaleMembers = {"minimum", "maximum"};

Status check_scale(const json::Value* value) {
  const json::Object* scale = value ? value->if_object() : nullptr;
  if (!scale) return fail("loraContract scale must be an object");
  // Two members, both with allowed names, mean that minimum and maximum are both there, given that
  // member names are unique. The unchecked find calls below depend on this test.
  if (scale->size() != kScaleMembers.size() || !has_only_members(*scale, kScaleMembers)) {
    return fail("loraContract scale must contain only minimum and maximum");
  }
  const std::optional<double> minimum = scale->find("minimum")->as_double();
  if (!minimum) return fail("loraContract minimum scale must be numeric");
  const std::optional<double> maximum = scale->find("maximum")->as_double();
  if (!maximum) return fail("loraContract maximum scale must be numeric");
  // Equal bounds are valid, so 1 to 1 fixes the scale, and 0 to 4 is the widest range. Infinities
  // and NaN are excluded before the comparisons.
  if (!std::isfinite(*minimum) || !std::isfinite(*maximum) || *minimum < 0 || *maximum < *minimum ||
      *maximum > kMaxScale) {
    return fail("loraContract scale range is invalid");
  }
  return {};
}

}  // namespace

Status validate_intake_lora_contract(const json::Value* value, std::string_view runtime_id,
                                     std::string_view runtime_version) {
  if (!value) return {};
  // Placed before the type test, so a video runtime refuses any value here, even one that is not
  // an object.
  if (is_trusted_video_runtime(runtime_id)) return fail("video model intake cannot declare an image LoRA contract");
  const json::Object* contract = value->if_object();
  if (!contract) return fail("loraContract must be an object");
  // The count together with the name check guarantees all five members, so the results of find are
  // dereferenced directly from here on.
  if (contract->size() != kContractMembers.size() || !has_only_members(*contract, kContractMembers)) {
    return fail("loraContract has missing or unsupported fields");
  }

  const std::string* id = contract->find("id")->if_string();
  if (!id || !is_kebab_id(*id, kMaxContractIdBytes)) return fail("loraContract id must be lowercase kebab-case");

  const std::string* fingerprint = contract->find("graphFingerprint")->if_string();
  if (!fingerprint) return fail("loraContract graphFingerprint must be text");
  if (!is_lower_hex(*fingerprint, 64)) return fail("loraContract graphFingerprint must be lowercase SHA-256");

  const std::uint64_t* selected = contract->find("maximumSelected")->if_unsigned();
  if (!selected) return fail("loraContract maximumSelected must be an integer");
  if (*selected != 1) return fail("loraContract maximumSelected must be 1 until simultaneous LoRAs pass physical gates");

  const json::Array* ranks = contract->find("rankClasses")->if_array();
  if (!ranks) return fail("loraContract rankClasses must be an array");
  std::set<std::uint64_t> seen;
  // Between one and eight ranks are accepted; seen serves just to detect repeats.
  if (ranks->empty() || ranks->size() > kMaxRankClasses || has_invalid_rank_classes(*ranks, seen)) {
    return fail("loraContract rankClasses are invalid or duplicated");
  }

  QOR_CHECK(check_scale(contract->find("scale")));
  // Comes last, so a malformed contract for this runtime is reported for its own defect first.
  // Other versions of the runtime pass.
  if (runtime_id == "qor-krea2-snapdragon" && runtime_version == "1") {
    return fail("Krea 2 runtime version 1 does not support signed LoRA contracts");
  }
  return {};
}

}  // namespace qor::formats::model_bundle
