#pragma once
// HMAC-SHA256 (RFC 2104) and a constant-time comparison for checking one.
#include "core/bytes.hpp"
#include "core/sha256.hpp"

namespace qor {

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// True when a and b hold the same bytes. Time depends only on the lengths, never on where the
// bytes differ; different lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b);

// Recomputes the HMAC and compares it in constant time with `expected`.
bool hmac_sha256_verify(ByteView key, ByteView data, ByteView expected);

}  // namespace qor
