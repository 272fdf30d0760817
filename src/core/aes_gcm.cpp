/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. Both directions check
 * sizes, take a context from start with key, nonce and aad loaded, and run the text through it.
 * Sealing reads the tag out after the final call; opening has to set it before that call. Each
 * operation owns its context, so calls share no state.
 */
#include "core/aes_gcm.hpp"

#include <climits>
#include <memory>

#include <openssl/evp.h>

#include "core/wipe.hpp"

namespace qor {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Status check_sizes(ByteView key, ByteView nonce, ByteView aad, std::size_t text) {
  if (key.size() != kAesGcmKeyBytes) return fail("AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kAesGcmNonceBytes) return fail("AES-256-GCM needs a 12-byte nonce");
  // EVP lengths are int, so this bound is what keeps the casts below from changing a size.
  if (aad.size() > INT_MAX || text > INT_MAX) return fail("AES-256-GCM input is too large");
  return {};
}

// A context set up for one direction with key and nonce, with aad already fed.
Result<CipherCtx> start(bool encrypt, ByteView key, ByteView nonce, ByteView aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("AES-256-GCM is unavailable");
  const int enc = encrypt ? 1 : 0;
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. A null output pointer marks the update as aad.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return fail("AES-256-GCM could not start");
  }
  return ctx;
}

}  // namespace

Result<Bytes> aes256_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  QOR_CHECK(check_sizes(key, nonce, aad, plaintext.size()));
  QOR_TRY(CipherCtx ctx, start(true, key, nonce, aad));
  // A 5-byte plaintext gives 21 bytes, with the tag at offset 5.
  Bytes out(plaintext.size() + kAesGcmTagBytes);
  int len = 0;
  int tail = 0;
  if ((!plaintext.empty() &&
       EVP_CipherUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          out.data() + plaintext.size()) != 1) {
    wipe(out);
    return fail("AES-256-GCM could not encrypt");
  }
  return out;
}

Result<Bytes> aes256_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is a bare tag, the sealed form of
  // an empty plaintext.
  if (sealed.size() < kAesGcmTagBytes) return fail("authentication failed");
  const std::size_t text = sealed.size() - kAesGcmTagBytes;
  QOR_CHECK(check_sizes(key, nonce, aad, text));
  QOR_TRY(CipherCtx ctx, start(false, key, nonce, aad));
  Bytes out(text);
  int len = 0;
  int tail = 0;
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(text), sealed.end());
  // The final call compares the tags. Until it succeeds, out holds unauthenticated plaintext,
  // which is why a failure wipes it.
  if ((text > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(text)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    wipe(out);
    return fail("authentication failed");
  }
  return out;
}

}  // namespace qor
