#pragma once
// The records of a model package: its signed manifest ("qormodel/manifest.json") and the install
// receipt kept beside an installed copy (".qormodel-install.json"). Their readers skip keys they
// do not define and refuse repeated keys; every key is required except the two named below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "formats/records/package_records.hpp"

namespace qor::formats::model_bundle {

// The hardware a model package is built for.
struct Platform {
  std::string os;
  std::string cpu;
  std::string accelerator;
  std::vector<std::string> device_families;
  std::string qnn_runtime;  // may be absent when read (then ""), never null; always written

  static const json::Record<Platform>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const Platform&) const = default;
};

struct Manifest {
  std::string format;
  std::uint32_t format_version = 0;
  std::string package_id;
  std::string package_version;
  std::string name;
  std::string release_channel;
  std::string redistribution;
  Platform platform;
  RuntimeRequirement runtime;
  LicenseRecord license;
  std::string intake_path;
  std::uint64_t installed_bytes = 0;
  std::vector<FileRecord> files;
  std::string publisher_key_id;
  std::optional<std::string> minimum_app_version;  // absent or null: none; omitted when none

  static const json::Record<Manifest>& json_record();
  json::Value to_json_value() const;
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const Manifest&) const = default;
};

// The signed envelope of an installed model package.
struct InstallReceipt {
  std::uint32_t schema_version = 0;
  Manifest manifest;
  std::string signed_manifest;  // base64 of the exact signed manifest bytes
  std::string signature;        // base64 of the 64-byte signature
  std::string public_key;       // base64 of the 32-byte publisher key

  static const json::Record<InstallReceipt>& json_record();
  void write_json_pretty(json::Writer& w) const;
  bool operator==(const InstallReceipt&) const = default;
};

// A whole JSON document read as a manifest: the reader's text with its position on refusal.
Result<Manifest> parse_model_manifest(std::string_view bytes);

// The manifest as pretty JSON in declared order, without a final line end.
std::string encode_model_manifest(const Manifest& manifest);

}  // namespace qor::formats::model_bundle
