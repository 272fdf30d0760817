#include "core/crypto_start.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <system_error>

namespace qor {
namespace {

// A fetched algorithm stays in the library's store, so the first real use finds it there.
void fetch_algorithms() {
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "ED25519", nullptr));
  EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "ED25519", nullptr));
}

}  // namespace

CryptoStart::CryptoStart() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
  try {
    fetch_ = std::thread(fetch_algorithms);
  } catch (const std::system_error&) {
    // Without a thread the first use fetches them, as it would anyway.
  }
}

CryptoStart::~CryptoStart() {
  if (fetch_.joinable()) fetch_.join();
}

}  // namespace qor
