#pragma once
// The content rules of a LoRA manifest and of the pack definition it is built from: identifiers,
// versions, channels, URLs, texts, counts, ranges, factor paths and shapes, and how the file list,
// the byte total and the publisher key tie a complete manifest together. All pure; each check
// returns the sentence of the first rule broken (no final period), paths and targets as written.
#include <cstdint>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/records/package_records.hpp"

namespace qor::formats {

// The byte count of a stored factor tensor: the dtype's width ("FP16" and "BF16" 2, "FP32" 4)
// times both shape numbers, each of which must be 1 to 262144.
Result<std::uint64_t> check_factor_tensor_shape(const FactorTensor& tensor, std::string_view dtype);

// The members a pack definition shares with a manifest, from the format version to the factors.
Status validate_lora_manifest(const PackDefinition& pack);

// The whole manifest: format and version, the publisher key id against the signing key, the
// shared members as validate_lora_manifest checks them, then the file list against the licence
// and factor files the manifest declares, their sizes against the factor shapes, and the total
// (at most 8 GiB) against installedBytes.
Status check_lora_manifest_inventory(const lora_bundle::Manifest& manifest, const Ed25519PublicKey& publisher_key);

}  // namespace qor::formats
