/*
 * Decides which converter a LoRA header fits. Two families are described by a rule each, and one
 * shared matcher compares the header with the target list that rule produces, name by name and
 * shape by shape. The third is accepted on counts the caller has already gathered, so it is tried
 * last, after the stricter matches. The header is only read, and the lookup table built from it
 * holds views and pointers into it.
 */
#include "formats/conversion/lora_source_family.hpp"

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_source_metadata.hpp"

namespace qor::formats {
namespace {

constexpr std::uint64_t kKrea2Tensors = 512;
constexpr std::uint64_t kKrea2Pairs = 256;
constexpr std::uint64_t kKrea2MaxRank = 32;

// The tensor names a rule expects are prefix + target name + suffix, for each entry that targets()
// returns.
struct FamilyRule {
  std::string_view architecture;
  std::vector<FactorTarget> (*targets)();
  std::string_view prefix;
  // When false, the alphas must still be present, but their dtype and shape are not compared.
  bool alpha_checked;
};

bool is_text(const json::Value* value, std::string_view text) {
  const std::string* s = value ? value->if_string() : nullptr;
  return s && *s == text;
}

// An empty expected shape matches only [], so an alpha of shape [1], which the header inspection
// accepts, does not match here.
bool has_shape(const json::Value& tensor, std::span<const std::uint64_t> shape) {
  const json::Value* value = tensor.find("shape");
  const json::Array* dims = value ? value->if_array() : nullptr;
  if (!dims || dims->size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::uint64_t* d = (*dims)[i].if_unsigned();
    if (!d || *d != shape[i]) return false;
  }
  return true;
}

bool is_bf16_of_shape(const json::Value* tensor, std::span<const std::uint64_t> shape) {
  return tensor && is_text(tensor->find("dtype"), "BF16") && has_shape(*tensor, shape);
}

// Goes from cheap to costly: the tag, the number of tensors, their names, then dtypes and shapes.
// Each target stands for three tensors, so 10 targets would need exactly 30, not counting the
// metadata member.
bool matches_family(const json::Object& header, const json::Object& metadata, const FamilyRule& rule) {
  if (!is_text(metadata.find("modelspec.architecture"), rule.architecture)) return false;
  std::unordered_map<std::string_view, const json::Value*> tensors;
  tensors.reserve(header.size());
  for (const json::Member& m : header) {
    if (m.key != kMetadataMember) tensors.emplace(m.key, &m.value);
  }
  const std::vector<FactorTarget> targets = rule.targets();
  // Names in a header are distinct, so as many names as expected, all of them expected, is the
  // same set.
  if (tensors.size() != 3 * targets.size()) return false;
  // Gives null for a name the header lacks, which is_bf16_of_shape also takes as no match.
  auto tensor = [&](const FactorTarget& target, std::string_view suffix) -> const json::Value* {
    std::string name;
    name.reserve(rule.prefix.size() + target.name.size() + suffix.size());
    name.append(rule.prefix).append(target.name).append(suffix);
    const auto found = tensors.find(name);
    return found == tensors.end() ? nullptr : found->second;
  };
  // Settles the names of every target before any dtype or shape is looked at.
  for (const FactorTarget& target : targets) {
    if (!tensor(target, ".lora_down.weight") || !tensor(target, ".lora_up.weight") || !tensor(target, ".alpha")) {
      return false;
    }
  }
  for (const FactorTarget& target : targets) {
    if (!is_bf16_of_shape(tensor(target, ".lora_down.weight"), target.a_shape) ||
        !is_bf16_of_shape(tensor(target, ".lora_up.weight"), target.b_shape) ||
        (rule.alpha_checked && !is_bf16_of_shape(tensor(target, ".alpha"), {}))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_zimage_candidate(const json::Object& header, const json::Object& metadata) {
  return matches_family(header, metadata, {"Z-Image/lora", zimage_factor_targets, "diffusion_model.", true});
}

bool is_flux2_klein_candidate(const json::Object& header, const json::Object& metadata) {
  return matches_family(header, metadata, {"Flux.2/lora", flux2_factor_targets, "transformer.", false});
}

CandidateFamily detect_converter_family(const json::Object& header, const json::Object& metadata,
                                        const SourceTensorCounts& counts) {
  if (is_zimage_candidate(header, metadata)) return {kZImageFamily, zimage_factor_layout().count};
  if (is_flux2_klein_candidate(header, metadata)) return {kFlux2KleinFamily, flux2_klein_factor_layout().count};
  // 256 complete pairs take at least 512 distinct factor names, so with exactly 512 factors none
  // is left over, and the target limit leaves no room for an incomplete pair. All factors must
  // also share one rank from 1 to 32.
  if (counts.tensor_count == kKrea2Tensors && counts.target_count <= kKrea2Pairs &&
      counts.complete_pairs == kKrea2Pairs && counts.distinct_ranks == 1 && counts.rank >= 1 &&
      counts.rank <= kKrea2MaxRank) {
    return {kKrea2Family, krea2_factor_layout().count};
  }
  return {};
}

}  // namespace qor::formats
