#pragma once
// The licence-terms acceptance record every installed model carries: which signed package's
// licence the user accepted, and when. Written into the staging folder before publication.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "formats/model/model_records.hpp"

namespace qor::app::models {

inline constexpr const char* kLicenseAcceptanceFile = ".qormodel-license-acceptance.json";

// The record's text: pretty JSON with sorted keys and no final line end.
std::string license_acceptance_text(const formats::model_bundle::Manifest& manifest, std::uint64_t accepted_at_unix);

// Writes staging/".qormodel-license-acceptance.json" through a ".partial" created new, flushed and
// renamed over the final name. Refuses a staging folder that already holds the record with "Model
// staging already contains a license acceptance record."; other failures are the system's text
// (a failed write leaves the ".partial" for the caller's rollback).
Status write_model_license_acceptance(const std::filesystem::path& staging,
                                      const formats::model_bundle::Manifest& manifest);

}  // namespace qor::app::models
