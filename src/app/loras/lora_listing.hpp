#pragma once
// The LoRA library's listing: a record for every installation that verifies in full, a
// verification row for every one that does not, and recovery rows for interrupted repairs and
// uninstalls and for unsafe or wrongly named entries, in one scan of the managed root, sorted for
// display. Also the row of one installed LoRA and the display order that every list of LoRA rows
// follows.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::loras {

// A generic object with its members sorted by key, as every LoRA row and result is written,
// whichever writer shows it.
json::Value sorted_object(json::Object object);

// The row of one installed LoRA, keys in sorted order: compatibleModels (format 1: its
// compatibleModel as a one-element array, or []), files (a count), formatVersion,
// installationId, installedBytes, license, loraId, name (displayName), packageFileName (null when
// the receipt records none), publisherKeyId, rankClass, runtime, scale, source, triggers,
// useTriggerByDefault, verified, version (loraVersion).
json::Value installed_lora_record_json(std::string_view installation_id, const formats::lora_bundle::Manifest& manifest,
                                       const std::optional<std::string>& package_file_name, bool verified);

// A row's display key: its packageFileName when that is a text (even empty), else its name when
// that is a text, else empty; ASCII letters lowered.
std::string lora_entry_sort_key(const json::Value& row);

// Sorts rows by their keys byte for byte (a prefix first), keeping the order of equal keys.
void sort_lora_rows(json::Array& rows);

// The listing of the root, sorted. Fails with the system's text only when the root cannot be
// listed or an entry outside the working names cannot be looked at; every other problem is a
// row. Changes nothing.
Result<json::Array> build_lora_library_listing(const std::filesystem::path& managed_root);

// Prepares the root (its failure is returned) and lists it.
Result<json::Array> list_managed_lora_records(const std::filesystem::path& managed_root);

}  // namespace qor::app::loras
