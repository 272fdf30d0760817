/*
 * Turns raw key and signature bytes into checked values. A key becomes usable only through
 * parse_ed25519_public_key, and check_signature uses that before it verifies the manifest. The
 * caller's texts word each failure, so the same steps serve readers that report differently.
 */
#include "formats/keys/publisher_key.hpp"

#include <algorithm>

namespace qor::formats {

Result<Ed25519PublicKey> parse_ed25519_public_key(ByteView bytes) {
  Ed25519PublicKey key{};
  // The length is tested first, so the point checks only ever see 32 bytes.
  if (bytes.size() != key.size() || !ed25519_is_valid_point(bytes) || ed25519_is_small_order(bytes)) {
    return fail("invalid Ed25519 public key");
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<PackageSignature> check_signature(std::string_view manifest, std::string_view signature, std::string_view key,
                                         const SignatureTexts& texts) {
  PackageSignature out;
  if (key.size() != out.key.size()) return fail(std::string(texts.key_size));
  if (signature.size() != out.signature.size()) return fail(std::string(texts.signature_size));
  auto parsed = parse_ed25519_public_key(as_bytes(key));
  if (!parsed) return fail(std::string(texts.key_invalid));
  // The result is filled in before the proof, but it reaches the caller only if the verification
  // below succeeds.
  out.key = *parsed;
  std::copy(signature.begin(), signature.end(), out.signature.begin());
  if (!ed25519_verify(out.key, as_bytes(manifest), out.signature)) return fail(std::string(texts.verification_failed));
  return out;
}

Result<PackageSignature> check_package_signature(std::string_view manifest, std::string_view signature,
                                                 std::string_view key, std::string_view verification_failed) {
  return check_signature(manifest, signature, key,
                         {"publisher public key must be exactly 32 bytes",
                          "manifest signature must be exactly 64 bytes", "publisher public key is invalid",
                          verification_failed});
}

}  // namespace qor::formats
