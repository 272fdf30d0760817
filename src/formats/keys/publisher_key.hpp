#pragma once
// Publisher keys that a person chose to trust (model and LoRA packages and their install
// receipts), as opposed to keys pinned byte for byte by the program.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/ed25519.hpp"
#include "core/result.hpp"

namespace qor::formats {

// Publisher key ids (lowercase hex SHA-256 of the raw key) that the caller trusts, compared as
// exact strings.
using TrustedPublisherSet = std::set<std::string, std::less<>>;

// The 32 bytes as an Ed25519 verification key, or "invalid Ed25519 public key" when they are not
// 32 bytes, not a curve point, or one of the eight small-order points (under which OpenSSL
// accepts a forged signature for any message).
Result<Ed25519PublicKey> parse_ed25519_public_key(ByteView bytes);

// The key and signature a package carries beside its manifest, once they prove the manifest bytes.
struct PackageSignature {
  Ed25519PublicKey key{};
  Ed25519Signature signature{};
};

// What each reader calls the failures of a signature check.
struct SignatureTexts {
  std::string_view key_size;             // the key is not 32 bytes
  std::string_view signature_size;       // the signature is not 64 bytes
  std::string_view key_invalid;          // parse_ed25519_public_key refuses the key
  std::string_view verification_failed;  // the signature does not prove the manifest
};

// Checks a raw key and signature against the manifest bytes in the order of the texts.
Result<PackageSignature> check_signature(std::string_view manifest, std::string_view signature, std::string_view key,
                                         const SignatureTexts& texts);

// Checks the raw key and signature entries of a package, in this order: "publisher public key must
// be exactly 32 bytes", "manifest signature must be exactly 64 bytes", "publisher public key is
// invalid" (parse_ed25519_public_key), then the signature over the manifest bytes, whose failure
// is verification_failed.
Result<PackageSignature> check_package_signature(std::string_view manifest, std::string_view signature,
                                                 std::string_view key, std::string_view verification_failed);

}  // namespace qor::formats
