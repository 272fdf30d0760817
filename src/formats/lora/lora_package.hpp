#pragma once
// Inspecting a ".qorlora" package before anything in it is used: the signature over the exact
// manifest bytes under the key the package carries, every manifest rule, every archive entry, and
// every declared payload file byte for byte (or, for an install, by the extraction that writes it). Nothing is written and nothing is extracted; whether
// the caller trusts the publisher is reported, not refused.
#include <filesystem>
#include <string>

#include "core/ed25519.hpp"
#include "core/result.hpp"
#include "formats/keys/publisher_key.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/lora/lora_records.hpp"

namespace qor::formats {

struct InspectedLoraPackage {
  lora_bundle::Manifest manifest;  // passed every manifest rule
  std::string manifest_bytes;      // exactly as signed
  Ed25519Signature manifest_signature{};
  Ed25519PublicKey publisher_key{};
  bool publisher_trusted = false;  // the manifest's publisherKeyId is in the caller's set

  bool operator==(const InspectedLoraPackage&) const = default;
};

// Inspects the package file at path. It is opened without following a link and without blocking
// and judged from the open descriptor: a link, folder, mount point or special file is "LoRA
// package is redirected or is not a regular file"; a path that cannot be looked at is "could not
// inspect LoRA package: " and the system's text. Every other failure is one message of the checks,
// which run in a fixed order; the manifest rules all hold before a payload byte is read.
// How far an inspection reads the declared payload files: to their end, hashing them, or, for an
// install whose extraction proves every byte it writes against the same records, not at all (each
// must still be present with its declared size). The manifest and every entry rule are checked
// either way.
enum class LoraPayloadCheck { hashed, proved_at_extraction };

Result<InspectedLoraPackage> inspect_lora_package(const std::filesystem::path& path,
                                                  const TrustedPublisherSet& trusted,
                                                  LoraPayloadCheck payload = LoraPayloadCheck::hashed);

// The same inspection of an archive already opened.
Result<InspectedLoraPackage> inspect_lora_archive(const NamedArchive& archive, const TrustedPublisherSet& trusted,
                                                  LoraPayloadCheck payload = LoraPayloadCheck::hashed);

// The package's identity, manifestSha256: the lowercase hexadecimal SHA-256 of its manifest bytes.
std::string lora_sha256_hex(const InspectedLoraPackage& package);

}  // namespace qor::formats
