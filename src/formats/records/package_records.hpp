#pragma once
// The small records that model packages and LoRA packages share: factor records, the strength
// range, the model binding and the source record of a LoRA, and the runtime, licence and file
// records that both package kinds declare with the same keys.
//
// Every record reads itself from JSON text or a parsed value (json_record(), through
// json::Codec), gives its JSON value form (to_json_value(): an object whose members are sorted by
// key) and writes itself in declared order (write_json_pretty(), onto any json::Writer).
// Readers refuse repeated keys. The LoRA side refuses unknown keys; the model side skips them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace qor::formats {

// One stored factor matrix of a LoRA.
struct FactorTensor {
  std::string path;
  std::array<std::uint64_t, 2> shape{};

  static const json::Record<FactorTensor>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const FactorTensor&) const = default;
};

// The two low-rank factors for one adapted layer.
struct FactorRecord {
  std::string target;
  std::uint64_t rank = 0;
  double alpha = 0.0;
  std::string source_dtype;
  std::string runtime_dtype;
  std::string normalization;
  FactorTensor a;
  FactorTensor b;

  static const json::Record<FactorRecord>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const FactorRecord&) const = default;
};

// The strength at which a LoRA may be applied.
struct ScaleRange {
  double default_scale = 0.0;  // `default`
  double minimum = 0.0;
  double maximum = 0.0;

  static const json::Record<ScaleRange>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const ScaleRange&) const = default;
};

// One image model that a LoRA is made for.
struct CompatibleModel {
  std::string id;
  std::string lora_contract_id;
  std::string graph_fingerprint;

  static const json::Record<CompatibleModel>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const CompatibleModel&) const = default;
};

// The file a LoRA was made from.
struct SourceRecord {
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;

  static const json::Record<SourceRecord>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const SourceRecord&) const = default;
};

// The records declared once for each package kind. The two declarations differ only in how their
// readers treat unknown keys, and are distinct types.
enum class PackageSide { model, lora };

template <PackageSide S>
struct BasicRuntimeRequirement {
  std::string id;
  std::string version;

  static const json::Record<BasicRuntimeRequirement>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const BasicRuntimeRequirement&) const = default;
};

template <PackageSide S>
struct BasicLicenseRecord {
  std::string name;
  std::string source_url;
  std::string file;

  static const json::Record<BasicLicenseRecord>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const BasicLicenseRecord&) const = default;
};

template <PackageSide S>
struct BasicFileRecord {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  static const json::Record<BasicFileRecord>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const BasicFileRecord&) const = default;
};

extern template struct BasicRuntimeRequirement<PackageSide::model>;
extern template struct BasicRuntimeRequirement<PackageSide::lora>;
extern template struct BasicLicenseRecord<PackageSide::model>;
extern template struct BasicLicenseRecord<PackageSide::lora>;
extern template struct BasicFileRecord<PackageSide::model>;
extern template struct BasicFileRecord<PackageSide::lora>;

namespace model_bundle {
using RuntimeRequirement = BasicRuntimeRequirement<PackageSide::model>;
using LicenseRecord = BasicLicenseRecord<PackageSide::model>;
using FileRecord = BasicFileRecord<PackageSide::model>;
}  // namespace model_bundle

namespace lora_bundle {
using RuntimeRequirement = BasicRuntimeRequirement<PackageSide::lora>;
using LicenseRecord = BasicLicenseRecord<PackageSide::lora>;
using FileRecord = BasicFileRecord<PackageSide::lora>;
}  // namespace lora_bundle

// A JSON array of the models' value forms, in list order.
json::Value compatible_models_to_json(const std::vector<CompatibleModel>& models);

// A list of factor records from a parsed value: an array whose elements read as FactorRecord
// (object or array form); the first refusal ends reading.
Result<std::vector<FactorRecord>> factor_records_from_json(const json::Value& value);

}  // namespace qor::formats
