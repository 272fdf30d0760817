#pragma once
// Publisher keys that a person chose to trust (model and LoRA packages and their install
// receipts), as opposed to keys pinned byte for byte by the program.
#include "core/bytes.hpp"
#include "core/ed25519.hpp"
#include "core/result.hpp"

namespace qor::formats {

// The 32 bytes as an Ed25519 verification key, or "invalid Ed25519 public key" when they are not
// 32 bytes, not a curve point, or one of the eight small-order points (under which OpenSSL
// accepts a forged signature for any message).
Result<Ed25519PublicKey> parse_ed25519_public_key(ByteView bytes);

}  // namespace qor::formats
