/*
 * Turns raw key and signature bytes into fixed-size Ed25519 values and checks a manifest signature
 * with them, parsing the key first so that a refused key never reaches verification.
 */
#include "formats/publisher_key.hpp"

#include <algorithm>

namespace qor::formats {

Result<Ed25519PublicKey> parse_ed25519_public_key(ByteView bytes) {
  Ed25519PublicKey key{};
  // The length test short-circuits, so the point tests see only 32-byte input and the copy below
  // fills the array exactly.
  if (bytes.size() != key.size() || !ed25519_is_valid_point(bytes) || ed25519_is_small_order(bytes)) {
    return fail("invalid Ed25519 public key");
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<PackageSignature> check_package_signature(std::string_view manifest, std::string_view signature,
                                                 std::string_view key, std::string_view verification_failed) {
  PackageSignature out;
  if (key.size() != out.key.size()) return fail("publisher public key must be exactly 32 bytes");
  if (signature.size() != out.signature.size()) return fail("manifest signature must be exactly 64 bytes");
  auto parsed = parse_ed25519_public_key(as_bytes(key));
  // The parser's own message gives way to one that names the publisher.
  if (!parsed) return fail("publisher public key is invalid");
  out.key = *parsed;
  std::copy(signature.begin(), signature.end(), out.signature.begin());
  if (!ed25519_verify(out.key, as_bytes(manifest), out.signature)) return fail(std::string(verification_failed));
  return out;
}

}  // namespace qor::formats
