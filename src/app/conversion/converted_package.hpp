#pragma once
// What a converted LoRA's package needs besides its factor files: the local-use notice that
// travels as its licence file, the pack definition the package writer builds the manifest from,
// and the application's own publisher key, made on the first conversion and kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/studio/lora_contract.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::app::conversion {

inline constexpr std::string_view kConvertedNoticeFileName = "local-use-notice.txt";
inline constexpr std::string_view kPackDefinitionFileName = "pack-definition.json";
inline constexpr std::string_view kLocalPublisherKeyFileName = "local-lora-publisher.key";
inline constexpr std::string_view kSigningIdentityUnavailable =
    "The private local LoRA signing identity is unavailable.";

// A source picked for conversion: its path, the digest and size it had when inspected, and the
// inspection's record as the front end was given it.
struct LoraSourceGrant {
  std::filesystem::path source_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  json::Value inspection;
};

// The member's text with Unicode White_Space trimmed at both ends when it is a string; otherwise,
// and when it or the object is absent, the empty text.
std::string json_trimmed_str(const json::Value& object, std::string_view member);

// The notice's twelve LF-ended lines for the grant.
std::string converted_lora_notice_text(const LoraSourceGrant& grant);

struct NoticeRecord {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::string sha256;  // lowercase hex of the notice's bytes
};

// Creates "local-use-notice.txt" in the work folder as a new file (never replacing or following
// anything there), writes the notice and flushes it.
Result<NoticeRecord> write_converted_lora_notice(const std::filesystem::path& work_folder, const LoraSourceGrant& grant);

// What the pack definition of a conversion is filled from.
struct ConvertedPackageFacts {
  formats::LoraConversionRequest request;
  std::vector<studio::ImageModelLoraContract> contracts;  // the first one decides runtime and scale
  std::uint64_t rank_class = 0;
  LoraSourceGrant grant;
  std::uint64_t measured_bytes = 0;  // the source's size measured before the converter ran
  std::vector<formats::FactorRecord> factors;
};

// The pack definition of a converted package: format 2, channel "converted", redistribution
// "license-dependent", one compatible model per contract, and the source and licence as the
// source's metadata declares them (its file stem, then "Local LoRA", for a nameless source).
formats::PackDefinition converted_pack_definition(const ConvertedPackageFacts& facts);

// The local publisher key file in the state folder: the folder is made (with its parents) and
// restricted to this user, the key created once when nothing is found at its path (following
// links) and restricted again on every call. Errors are the underlying texts.
Result<std::filesystem::path> local_lora_publisher_key_path(const std::filesystem::path& state_folder);

struct PreparedPackage {
  NoticeRecord notice;
  std::filesystem::path pack_definition;
  std::filesystem::path publisher_key;
};

// The notice, then "pack-definition.json" in the work folder (created or overwritten), then the
// publisher key; any failure of the key reads "The private local LoRA signing identity is
// unavailable.".
Result<PreparedPackage> prepare_converted_package(const std::filesystem::path& work_folder,
                                                  const ConvertedPackageFacts& facts,
                                                  const std::filesystem::path& state_folder);

}  // namespace qor::app::conversion
