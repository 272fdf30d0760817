#pragma once
// The signed manifest of the runtime volume: the record, the armored envelope that carries its
// signature and the trusted publisher key, and the check that the manifest file was signed by that
// publisher and meets the system's contract. The signature is checked over the bytes exactly as
// read, before any of them reach the JSON reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kVolumePublicKeyLabel = "QORRUNTIME-ED25519-PUBLIC-V1";
inline constexpr std::string_view kVolumeSignatureLabel = "QORRUNTIME-ED25519-SIGNATURE-V1";

struct BaselineIdentity {
  std::string file;
  std::string sha256;
};

struct ImageIdentity {
  std::string file;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string filesystem;
  std::string mount_policy;
};

struct VolumeInventory {
  std::uint64_t file_count = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;
};

struct PackageIdentity {
  std::string runtime_id;
  std::string runtime_version;
  std::string manifest_sha256;
};

struct RuntimeVolumeManifest {
  std::string format;
  std::uint64_t format_version = 0;
  std::string volume_id;
  std::string publisher_key_id;
  BaselineIdentity baseline;
  ImageIdentity image;
  VolumeInventory inventory;
  std::vector<PackageIdentity> packages;

  // The contract of every field that the volume check does not compare with the release:
  // "Runtime-volume manifest does not satisfy the system contract." otherwise.
  Status validate() const;
};

// The payload of a two-line armored text (the label line, then the payload in strict base64),
// which must decode to exactly length bytes; the envelope's failure text otherwise.
Result<Bytes> parse_armored_envelope(std::string_view text, std::string_view label, std::size_t length);

// Reads manifest bytes with the strict JSON reader and checks the contract ("Runtime-volume
// manifest is invalid: <reader error>", or validate's text). No signature is involved: callers
// verify first.
Result<RuntimeVolumeManifest> read_volume_manifest(std::string_view bytes);

// Verifies the manifest file's bytes against the signature file's text under the trusted publisher
// key (armored), then reads and checks the manifest; the first failure's text otherwise.
Result<RuntimeVolumeManifest> verify_volume_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                                     std::string_view publisher_key);

}  // namespace qor::broker
