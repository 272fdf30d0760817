#pragma once
// The licence acceptance record kept in every installed LoRA's folder: which signed package's
// licence the user accepted, and when.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::formats {

inline constexpr std::string_view kLoraLicenseAcceptanceName = ".qorlora-license-acceptance.json";
inline constexpr std::size_t kMaxLoraLicenseAcceptanceBytes = 1048576;

// The record's text: {acceptedAtUnix, license {file, name, sourceUrl}, loraId, loraVersion,
// publisherKeyId, schemaVersion 1} with sorted keys, pretty, without a final line end.
std::string lora_license_acceptance_text(const lora_bundle::Manifest& manifest, std::uint64_t accepted_at_unix);

// Whether the record's bytes accept this manifest's licence: one JSON value ("invalid LoRA license
// acceptance: " and the reader's text otherwise) that is an object whose schemaVersion is the
// integer 1, whose loraId, loraVersion and publisherKeyId are the manifest's, and whose license
// holds exactly the manifest's three licence strings; anything else is "LoRA license acceptance
// does not match the signed package". Other members, acceptedAtUnix among them, are not examined.
Status check_lora_license_acceptance(std::string_view bytes, const lora_bundle::Manifest& manifest);

}  // namespace qor::formats
