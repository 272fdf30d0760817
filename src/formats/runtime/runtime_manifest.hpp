#pragma once
// The signed description of one runtime package ("manifest.json" under qorruntime/), held in
// its single canonical byte form: decode accepts only bytes that re-encode to themselves.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qor::formats {

struct Target {
  std::string os;
  std::string cpu;
  std::string accelerator;
  std::vector<std::string> device_families;
  bool operator==(const Target&) const = default;
};

struct Capability {
  std::string id;
  std::string version;
  bool operator==(const Capability&) const = default;
};

struct EntryPoint {
  std::string id;
  std::string kind;
  std::string path;
  std::string environment;
  bool operator==(const EntryPoint&) const = default;
};

struct FileRecord {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  bool operator==(const FileRecord&) const = default;
};

// The mode a record's file ends with where the system keeps it: readable, executable when the
// record says so, never writable.
inline constexpr mode_t sealed_file_mode(bool executable) { return executable ? 0555 : 0444; }

struct LicenseRecord {
  std::string component;
  std::string name;
  std::string source_url;
  std::string file;
  bool operator==(const LicenseRecord&) const = default;
};

struct RuntimeManifest {
  std::string format;
  std::uint32_t format_version = 0;
  std::string runtime_id;
  std::string runtime_version;
  Target target;
  std::string python_abi;
  std::vector<Capability> provides;
  std::vector<Capability> dependencies;
  std::vector<EntryPoint> entry_points;
  std::uint64_t installed_bytes = 0;
  std::vector<FileRecord> files;
  std::vector<LicenseRecord> licenses;
  std::string publisher_key_id;

  // The first rule this manifest breaks, in the fixed order of checks.
  Status validate() const;
  bool operator==(const RuntimeManifest&) const = default;
};

inline constexpr std::size_t kMaxManifestBytes = 4194304;
// The longest path a runtime manifest's records may hold.
inline constexpr std::size_t kMaxRuntimePathBytes = 180;

// Bytes of a manifest.json -> the record, valid and canonical, or the first problem.
Result<RuntimeManifest> decode_runtime_manifest(std::string_view bytes);
// The first half of decoding: the byte length and the JSON read into the record, which is neither
// validated nor held to the canonical form yet (a proof may begin its work on the records while
// those checks run).
Result<RuntimeManifest> parse_runtime_manifest(std::string_view bytes);
// The second half: the record valid and the bytes its one canonical form.
Status check_canonical_manifest(const RuntimeManifest& manifest, std::string_view bytes);

// Validates, then writes the one canonical byte form.
Result<std::string> encode_canonical_manifest(const RuntimeManifest& manifest);

// The payload path rule: also decides which payload entry names a package may hold.
Status validate_runtime_path(std::string_view path);

// Semantic Versioning 2.0.0 with 64-bit numeric parts.
bool is_semantic_version(std::string_view text);

}  // namespace qor::formats
