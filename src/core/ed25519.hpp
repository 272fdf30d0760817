#pragma once
// Ed25519 (RFC 8032) over OpenSSL with raw 32-byte keys and 64-byte signatures.
//
// Key checks, which OpenSSL does not make when it imports a raw public key:
//  - ed25519_is_valid_point: the 32 bytes decode as a curve point (y < p, x recoverable, and
//    not x = 0 with the sign bit set). Parsers of public keys refuse other bytes.
//  - ed25519_is_small_order: the point is one of the eight points of small order. OpenSSL
//    accepts the identity key with the signature (R = identity, S = 0) for any message, so
//    keys trusted by a person's choice (not pinned byte for byte) must refuse these too.
#include <array>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor {

using Ed25519Seed = std::array<std::uint8_t, 32>;  // the secret key as RFC 8032 defines it
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
};

// A new key pair from the kernel's random generator.
Result<Ed25519KeyPair> ed25519_generate();

Result<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed);

Result<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, ByteView message);

// True only for a valid signature of message under key. Refuses a scalar S >= L (a malleated
// signature) and a key that ed25519_is_valid_point refuses; small-order keys are the caller's
// check.
bool ed25519_verify(const Ed25519PublicKey& key, ByteView message,
                    const Ed25519Signature& signature);

bool ed25519_is_valid_point(ByteView key);
// False for bytes that are not a valid point (ed25519_is_valid_point refuses those).
bool ed25519_is_small_order(ByteView key);

}  // namespace qor
