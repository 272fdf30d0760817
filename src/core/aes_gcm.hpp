#pragma once
// AES-256-GCM over OpenSSL: authenticated encryption of small secrets. The sealed form is the
// ciphertext followed by the 16-byte tag; the nonce travels beside it.
#include <cstddef>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// Encrypts plaintext under key (32 bytes) and nonce (12 bytes, never reused with the same key),
// authenticating aad with it. Fails only on wrong sizes or an OpenSSL failure.
Result<Bytes> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);

// Undoes aes256_gcm_seal; any change to the sealed bytes, the nonce, the aad or the key fails with
// "authentication failed".
Result<Bytes> aes256_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace qor
