#pragma once
// The conversion of one picked .safetensors source into a signed .qorlora package at the chosen
// destination: the source and the contracts checked again, the family's converter run, its
// factors verified, the notice and pack definition written, the package written and signed with
// the local publisher key, then read back as an outsider reads it. The work folder the converter
// made is removed on every way out, also when the converter failed before naming it. Progress
// points go to the page as the event "lora-conversion-progress".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/conversion/conversion_progress.hpp"
#include "app/conversion/converted_package.hpp"
#include "app/conversion/converter_run.hpp"
#include "app/engine/runtime_catalog.hpp"
#include "app/shell/command_table.hpp"
#include "app/shell/shell.hpp"
#include "app/studio/lora_contract.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::conversion {

inline constexpr std::string_view kConversionProgressEvent = shell::declared_event<"lora-conversion-progress">();
inline constexpr std::string_view kConversionStagingName = "lora-conversion-staging";

// The event's payload: {completed, label, percent (at most 100), schemaVersion 1, stage, total}.
std::string lora_conversion_progress_payload(const ConversionProgress& point);

// Sends the point to every window's page; a failure to send is ignored.
void emit_lora_conversion_progress(shell::App& app, const ConversionProgress& point);

// "lora-conversion-staging" in the state folder, created one level at a time without following a
// link, owner-only, and returned canonical.
Result<std::filesystem::path> lora_conversion_staging_dir(const std::filesystem::path& state_folder);

// "<source stem>.qorlora" when the source's file stem is valid text and not empty, else
// "<loraId>-<loraVersion>.qorlora".
std::string converted_lora_file_name(const std::filesystem::path& source, std::string_view lora_id,
                                     std::string_view lora_version);

// Every occurrence of each path's text (exact bytes, in list order, later paths looked for in the
// text already replaced) becomes "[private path]".
std::string redact_private_path(std::string_view message, std::span<const std::filesystem::path> paths);

// The chosen save path with "qorlora" as its last extension: kept when it already is, in any
// letter case; otherwise the last extension replaced, or added when there is none.
std::filesystem::path with_package_extension(const std::filesystem::path& chosen);

// Where the converter comes from, how it runs and where the publisher key lives.
struct ConverterSite {
  std::shared_ptr<engine::RuntimeCatalogSource> catalogs;
  std::function<std::optional<std::filesystem::path>()> runtime_folder;
  ConverterSettings settings;
  std::filesystem::path state_folder;
};

// What the command hands the pipeline.
struct ConversionJob {
  formats::LoraConversionRequest request;
  std::vector<studio::ImageModelLoraContract> contracts;
  LoraSourceGrant grant;
  std::filesystem::path destination;
  std::filesystem::path staging_folder;  // canonical, from lora_conversion_staging_dir
};

// Runs the conversion on the calling thread, telling progress every point; the result object
// (sorted keys) or one user-facing sentence that names no path. A package is left at the
// destination only on success.
Result<json::Value> convert_lora_source_worker(const ConversionJob& job, const ConverterSite& site,
                                               const ConversionProgressSink& progress);

// The object with its members, and those of every nested object, in ascending key order.
json::Value with_sorted_keys(json::Value value);

}  // namespace qor::app::conversion
