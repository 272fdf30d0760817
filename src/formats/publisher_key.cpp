#include "formats/publisher_key.hpp"

#include <algorithm>

namespace qor::formats {

Result<Ed25519PublicKey> parse_ed25519_public_key(ByteView bytes) {
  Ed25519PublicKey key{};
  if (bytes.size() != key.size() || !ed25519_is_valid_point(bytes) || ed25519_is_small_order(bytes)) {
    return fail("invalid Ed25519 public key");
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace qor::formats
