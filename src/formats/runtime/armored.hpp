#pragma once
// Armored Ed25519 control files (a label line and one line of base64) and the authentication of
// a runtime manifest against the publishers the calling program pinned.
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519.hpp"
#include "formats/archive/bundle_error.hpp"
#include "formats/runtime/runtime_manifest.hpp"

namespace qor::formats {

inline constexpr std::string_view kSignatureLabel = "QORRUNTIME-ED25519-SIGNATURE-V1";
inline constexpr std::string_view kPublicKeyLabel = "QORRUNTIME-ED25519-PUBLIC-V1";
inline constexpr std::size_t kMaxControlFileBytes = 256;

struct TrustedPublisher {
  std::string key_id;  // lowercase hex SHA-256 of key_bytes
  Ed25519PublicKey key_bytes{};
};

struct AuthenticatedManifest {
  RuntimeManifest manifest;
  std::string manifest_bytes;
  std::string signature_bytes;
  std::string publisher_key_bytes;
  std::string manifest_sha256;
  std::string publisher_key_id;
};

// Lowercase hex SHA-256 of the 32 raw key bytes.
std::string publisher_key_id(const Ed25519PublicKey& key);

// The armored text of raw bytes under a label (what publishers and the store write).
std::string armor_control(std::string_view label, ByteView raw);

Result<Bytes> parse_armored_control(std::string_view file, std::string_view label,
                                    std::size_t expected_length);
Result<Ed25519Signature> parse_manifest_signature(std::string_view file);
// The 32 bytes must be a curve point; small-order points are not refused here (keys are pinned
// byte for byte by the caller).
Result<Ed25519PublicKey> parse_publisher_key(std::string_view file);
Result<TrustedPublisher> parse_trusted_publisher(std::string_view entry);

// The three control files of a runtime package as its publisher writes them: the canonical bytes
// of the manifest (its publisherKeyId set to the key's), the armored signature over those bytes
// and the armored public key.
struct SignedControlFiles {
  RuntimeManifest manifest;
  std::string manifest_bytes;
  std::string signature_file;
  std::string key_file;
};
Result<SignedControlFiles> sign_runtime_manifest(RuntimeManifest manifest, const Ed25519KeyPair& key);

Result<AuthenticatedManifest> verify_manifest_signature(
    std::string_view manifest_bytes, std::string_view signature_file, std::string_view key_file,
    const std::vector<TrustedPublisher>& trusted);

// A manifest's bytes and the record parse_runtime_manifest read from them, not yet proved.
struct ParsedManifest {
  std::string bytes;
  RuntimeManifest manifest;
};

// The same checks in the same order for a manifest parsed already. Only a success moves the bytes
// and the record into the result (the records keep their place in memory, so pointers to them
// stay good); a failure leaves parsed as it was.
Result<AuthenticatedManifest> verify_manifest_signature(ParsedManifest& parsed, std::string_view signature_file,
                                                        std::string_view key_file,
                                                        const std::vector<TrustedPublisher>& trusted);

}  // namespace qor::formats
