#include "core/hmac.hpp"

#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qor {

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  // A key longer than the block is replaced by its digest (RFC 2104), which also keeps the
  // length within OpenSSL's int.
  if (key.size() > 64) {
    Sha256Digest short_key = sha256_bytes(key);
    return hmac_sha256(short_key, data);
  }
  Sha256Digest mac{};
  unsigned int len = 0;
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_ptr = key.empty() ? &kEmpty : key.data();
  if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(),
            mac.data(), &len)) {
    throw std::bad_alloc();
  }
  return mac;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool hmac_sha256_verify(ByteView key, ByteView data, ByteView expected) {
  Sha256Digest mac = hmac_sha256(key, data);
  return constant_time_equal(mac, expected);
}

}  // namespace qor
