#pragma once
// The records of a LoRA package: its signed manifest, the pack definition a conversion hands to
// the package writer, the install receipt kept beside an installed LoRA, and the array form of a
// conversion request. Their readers refuse unknown and repeated keys.
//
// The parse_* functions read one whole JSON document (white space around it only, at most 127
// levels deep) and check shape only; content rules are in lora_manifest.hpp. Their refusals are
// the record reader's texts with " at line L column C". The encode_* functions write pretty JSON
// (two spaces a level) in declared order, without a final line end; they cannot fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "formats/records/package_records.hpp"

namespace qor::formats {

namespace lora_bundle {

struct Manifest {
  std::string format;
  std::uint32_t format_version = 0;
  std::string lora_id;
  std::string lora_version;
  std::string display_name;
  std::string release_channel;
  std::string redistribution;
  std::optional<CompatibleModel> compatible_model;  // absent or null: none; omitted when none
  std::vector<CompatibleModel> compatible_models;   // absent: empty; null refused; omitted when empty
  RuntimeRequirement runtime;
  SourceRecord source;
  LicenseRecord license;
  std::vector<std::string> triggers;
  bool use_trigger_by_default = false;
  ScaleRange scale;
  std::uint64_t rank_class = 0;
  std::vector<FactorRecord> factors;
  std::uint64_t installed_bytes = 0;
  std::vector<FileRecord> files;
  std::string publisher_key_id;

  static const json::Record<Manifest>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  // Member by member: texts byte for byte, numbers by value, lists in order.
  bool operator==(const Manifest&) const = default;
};

// The bytes of "qorlora/manifest.json", or the manifest kept signed in a receipt.
Result<Manifest> parse_lora_manifest_json(std::string_view bytes);
// The exact bytes a publisher signs.
std::string encode_lora_manifest(const Manifest& manifest);

// The signed envelope of an installed LoRA.
struct InstallReceipt {
  std::uint32_t schema_version = 0;
  std::optional<std::string> package_file_name;  // absent or null: none; omitted when none
  Manifest manifest;
  std::string signed_manifest;  // base64 of the exact signed manifest bytes
  std::string signature;        // base64 of the 64-byte signature
  std::string public_key;       // base64 of the 32-byte publisher key

  static const json::Record<InstallReceipt>& json_record();
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const InstallReceipt&) const = default;
};

Result<InstallReceipt> parse_lora_install_receipt(std::string_view bytes);
// The receipt as pretty JSON in declared order, without a final line end.
std::string encode_lora_install_receipt(const InstallReceipt& receipt);

}  // namespace lora_bundle

// Every fact of a LoRA manifest that the package writer does not compute itself.
struct PackDefinition {
  std::uint32_t format_version = 1;  // absent: 1
  std::string lora_id;
  std::string lora_version;
  std::string display_name;
  std::string release_channel;
  std::string redistribution;
  std::optional<CompatibleModel> compatible_model;
  std::vector<CompatibleModel> compatible_models;
  lora_bundle::RuntimeRequirement runtime;
  SourceRecord source;
  lora_bundle::LicenseRecord license;
  std::vector<std::string> triggers;
  bool use_trigger_by_default = false;
  ScaleRange scale;
  std::uint64_t rank_class = 0;
  std::vector<FactorRecord> factors;

  static const json::Record<PackDefinition>& json_record();
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const PackDefinition&) const = default;
};

// The bytes of "pack-definition.json".
Result<PackDefinition> parse_pack_definition(std::string_view bytes);
std::string encode_pack_definition(const PackDefinition& pack);

// The argument of a LoRA conversion, as an object or as the array of its seven values.
struct LoraConversionRequest {
  std::string source_token;
  std::vector<std::string> model_ids;
  std::string lora_id;
  std::string lora_version;
  std::string display_name;
  std::vector<std::string> triggers;
  bool use_trigger_by_default = false;

  static const json::Record<LoraConversionRequest>& json_record();
  bool operator==(const LoraConversionRequest&) const = default;
};

}  // namespace qor::formats
