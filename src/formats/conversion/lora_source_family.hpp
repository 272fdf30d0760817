#pragma once
// Which converter family a safetensors LoRA is a candidate for, from its header alone. Z-Image
// and FLUX.2 Klein are recognised by their architecture tag and exact tensor set; Krea 2 by its
// counts alone.
#include <cstdint>
#include <string_view>

#include "core/json_value.hpp"

namespace qor::formats {

// The counts the Krea 2 rule looks at.
struct SourceTensorCounts {
  std::uint64_t tensor_count = 0;
  std::uint64_t target_count = 0;
  std::uint64_t complete_pairs = 0;
  std::uint64_t distinct_ranks = 0;
  std::uint64_t rank = 0;  // the only rank, when there is exactly one
};

struct CandidateFamily {
  std::string_view family;  // empty when none
  std::uint64_t factor_count = 0;
};

// The header (its members already checked as tensors) holds exactly the family's down, up and
// alpha tensors for every target, with the architecture tag, BF16 factors of the target's shapes
// and, for Z-Image, BF16 alphas of shape [].
bool is_zimage_candidate(const json::Object& header, const json::Object& metadata);
bool is_flux2_klein_candidate(const json::Object& header, const json::Object& metadata);

// Z-Image, then FLUX.2 Klein, then Krea 2: the first that holds.
CandidateFamily detect_converter_family(const json::Object& header, const json::Object& metadata,
                                        const SourceTensorCounts& counts);

}  // namespace qor::formats
