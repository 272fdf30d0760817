#include "core/ed25519.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/random.hpp"

namespace qor {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey private_key(const Ed25519Seed& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S (little-endian) < L. Public data: no need for constant time.
bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

// The curve constant d = -121665 / 121666 modulo p, big-endian.
constexpr std::uint8_t kD[32] = {
    0x52, 0x03, 0x6c, 0xee, 0x2b, 0x6f, 0xfe, 0x73, 0x8c, 0xc7, 0x40, 0x79, 0x77, 0x79, 0xe8, 0x98,
    0x00, 0x70, 0x0a, 0x4d, 0x41, 0x41, 0xd8, 0xab, 0x75, 0xeb, 0x4d, 0xca, 0x13, 0x59, 0x78, 0xa3};

// Arithmetic modulo p = 2^255 - 19 over OpenSSL BIGNUMs; only used for key checks, which are
// rare, so clarity wins over speed. Allocation failure is reported like any out-of-memory.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    BN_CTX_start(ctx_);
    p_ = get();
    d_ = get();
    ok(BN_set_bit(p_, 255));
    ok(BN_sub_word(p_, 19));
    // d = -121665 / 121666 (mod p), written out: an inversion each time costs more than the rest.
    ok(BN_bin2bn(kD, sizeof kD, d_) != nullptr);
  }
  ~Field() {
    BN_CTX_end(ctx_);
    BN_CTX_free(ctx_);
  }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  BIGNUM* get() {
    BIGNUM* b = BN_CTX_get(ctx_);
    if (!b) throw std::bad_alloc();
    return b;
  }
  const BIGNUM* p() const { return p_; }
  const BIGNUM* d() const { return d_; }

  void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { ok(BN_mod_mul(r, a, b, p_, ctx_)); }
  void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { ok(BN_mod_add(r, a, b, p_, ctx_)); }
  void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { ok(BN_mod_sub(r, a, b, p_, ctx_)); }
  // r = a / b; b must not be zero.
  void div(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
    BIGNUM* inv = get();
    ok(BN_mod_inverse(inv, b, p_, ctx_) != nullptr);
    mul(r, a, inv);
  }
  // Euler's criterion: a is a non-zero square.
  bool is_nonzero_square(const BIGNUM* a) {
    BIGNUM* e = get();
    BIGNUM* r = get();
    ok(BN_sub(e, p_, BN_value_one()));
    ok(BN_rshift1(e, e));
    ok(BN_mod_exp(r, a, e, p_, ctx_));
    return BN_is_one(r);
  }

 private:
  static void ok(int rc) {
    if (rc != 1) throw std::bad_alloc();
  }
  static void ok(bool rc) {
    if (!rc) throw std::bad_alloc();
  }

  BN_CTX* ctx_;
  BIGNUM* p_ = nullptr;
  BIGNUM* d_ = nullptr;
};

// RFC 8032 point decoding, keeping y and x^2 (the sign of x does not matter to the callers).
// The curve: -x^2 + y^2 = 1 + d x^2 y^2, so x^2 = (y^2 - 1) / (d y^2 + 1).
bool decode_point(Field& f, ByteView key, BIGNUM* y, BIGNUM* x2) {
  if (key.size() != 32) return false;
  std::uint8_t le[32];
  std::copy(key.begin(), key.end(), le);
  const bool x_negative = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  if (!BN_lebin2bn(le, 32, y)) throw std::bad_alloc();
  if (BN_cmp(y, f.p()) >= 0) return false;

  BIGNUM* one = f.get();
  BN_one(one);
  BIGNUM* yy = f.get();
  BIGNUM* u = f.get();
  BIGNUM* v = f.get();
  f.mul(yy, y, y);
  f.sub(u, yy, one);
  f.mul(v, f.d(), yy);
  f.add(v, v, one);
  if (BN_is_zero(u)) {
    BN_zero(x2);
    return !x_negative;  // x = 0 has no negative form
  }
  if (BN_is_zero(v)) return false;  // cannot happen for this curve; refuse rather than divide
  f.div(x2, u, v);
  return f.is_nonzero_square(x2);
}

// Keys already found to be valid points, for the rest of the process: a publisher's key is
// checked when it is trusted and again for every receipt it signed, and each check costs a modular
// inversion and exponentiation. The answer depends on the 32 bytes alone; only a few are kept.
class ValidPoints {
 public:
  bool contains(ByteView key) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (std::equal(key.begin(), key.end(), keys_[i].begin(), keys_[i].end())) return true;
    }
    return false;
  }
  void add(ByteView key) {
    std::lock_guard lock(mutex_);
    std::copy(key.begin(), key.end(), keys_[next_].begin());
    next_ = (next_ + 1) % keys_.size();
    count_ = std::min(count_ + 1, keys_.size());
  }

 private:
  std::mutex mutex_;
  std::array<Ed25519PublicKey, 8> keys_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

ValidPoints& valid_points() {
  static ValidPoints points;
  return points;
}

}  // namespace

bool ed25519_is_valid_point(ByteView key) {
  if (key.size() != 32) return false;
  if (valid_points().contains(key)) return true;
  Field f;
  if (!decode_point(f, key, f.get(), f.get())) return false;
  valid_points().add(key);
  return true;
}

bool ed25519_is_small_order(ByteView key) {
  Field f;
  BIGNUM* y = f.get();
  BIGNUM* x2 = f.get();
  if (!decode_point(f, key, y, x2)) return false;
  // Small order means [8]P is the identity (0, 1). Doubling on this curve, in x^2 and y:
  //   y' = (y^2 + x^2) / (2 - y^2 + x^2),  x'^2 = 4 x^2 y^2 / (y^2 - x^2)^2;
  // the denominators equal 1 - d x^2 y^2 and 1 + d x^2 y^2, never zero (the addition law is
  // complete because d is not a square).
  BIGNUM* yy = f.get();
  BIGNUM* num = f.get();
  BIGNUM* den = f.get();
  BIGNUM* two = f.get();
  BN_set_word(two, 2);
  for (int i = 0; i < 3; ++i) {
    f.mul(yy, y, y);
    // x'^2 first: it needs the old x^2 and y^2.
    f.sub(den, yy, x2);
    f.mul(den, den, den);
    f.mul(num, x2, yy);
    f.add(num, num, num);
    f.add(num, num, num);
    BIGNUM* new_x2 = f.get();
    f.div(new_x2, num, den);
    f.add(num, yy, x2);
    f.sub(den, two, yy);
    f.add(den, den, x2);
    f.div(y, num, den);
    BN_copy(x2, new_x2);
  }
  return BN_is_zero(x2) && BN_is_one(y);
}

Result<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed) {
  Pkey key = private_key(seed);
  if (!key) return fail("Could not load the Ed25519 signing key");
  Ed25519PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail("Could not derive the Ed25519 public key");
  }
  return pub;
}

Result<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  Pkey key = private_key(seed);
  if (!key) return fail("Could not load the Ed25519 signing key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return fail("Could not create the Ed25519 signature");
  }
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message,
                    const Ed25519Signature& signature) {
  // OpenSSL refuses S >= L itself; the check stays here so that no library version can
  // accept a malleated signature.
  if (!scalar_is_canonical(signature.data() + 32)) return false;
  // OpenSSL 3.0 reduces y modulo p and ignores the sign of x = 0, so the non-canonical
  // encodings of the identity (y = p + 1, or 01 00..80) verify (R = identity, S = 0) for any
  // message. RFC 8032 refuses a key whose decoding fails; so do we.
  if (!ed25519_is_valid_point(key)) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  bool valid = pkey &&
               EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                message.size()) == 1;
  // A refusal leaves entries on this thread's OpenSSL error queue; later callers must not
  // mistake them for their own.
  if (!valid) ERR_clear_error();
  return valid;
}

Result<Ed25519KeyPair> ed25519_generate() {
  Ed25519KeyPair pair;
  QOR_CHECK(random_fill(pair.seed));
  QOR_TRY(pair.public_key, ed25519_public_key(pair.seed));
  return pair;
}

}  // namespace qor
