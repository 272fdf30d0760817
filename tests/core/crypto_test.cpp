/*
 * Checks the hashing, MAC, signature, random, encryption and wiping primitives against published
 * vectors, the system's sha256sum, or one another. The one-shot sha256_bytes() is held to known
 * vectors first and then serves as the reference for the streamed, copied and pipelined digests.
 * Hex helpers turn vectors into bytes, and a seeded generator supplies longer inputs that are the
 * same on every run. The tests share only constants, and those that need files make them in a
 * temporary directory of their own, so they can run in any order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aes_gcm.hpp"
#include "core/ed25519.hpp"
#include "core/hex.hpp"
#include "core/hmac.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/sha256_pipeline.hpp"
#include "core/wipe.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

// Decodes a vector whose length is known at compile time. It returns a value, so it can use only
// EXPECT: a bad vector is reported and the test runs on.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(hex_decode_into(text, out, HexCase::lower_only)) << text;
  return out;
}

// A deterministic, non-repeating fill so that chunk boundaries matter.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  // The fixed seed makes a shorter result a prefix of a longer one.
  std::uint32_t x = 12345;
  for (auto& c : s) {
    // The step wraps modulo 2^32. The low bits of such a generator repeat quickly, the lowest byte
    // after 256 steps, so the top byte is taken. The first step gives 3554416254, hence a first
    // byte of 0xD3.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Gets a second opinion from the command-line tool, whose output starts with 64 hex digits. If the
// tool cannot run, the result is shorter than 64 characters, which the caller has to check.
std::string sha256sum_of(const std::filesystem::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[65] = {};
  // Stops after the digest, leaving out the file name that follows it.
  std::size_t n = std::fread(buf, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buf, n);
}

// Owns one descriptor for its scope. A failed open leaves fd at -1, which the destructor skips. It
// must not be copied, or both copies would close the same descriptor. The mode matters only
// together with O_CREAT.
struct OpenFd {
  int fd;
  explicit OpenFd(const std::filesystem::path& p, int flags = O_RDONLY, mode_t mode = 0600)
      : fd(::open(p.c_str(), flags | O_CLOEXEC, mode)) {}
  ~OpenFd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(Sha256, MatchesKnownVectorsWholeOrStreamed) {
  EXPECT_EQ(digest_to_hex(sha256_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_to_hex(sha256_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256 h;
  h.update("a");
  // An empty update in mid-stream must not change the digest.
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256_bytes("abc"));
  // finish() leaves the hasher ready for a new message.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256_bytes("abc"));
}

TEST(Sha256, FileMatchesSha256sumAcrossChunkSizes) {
  test::TempDir dir;
  // 196625 bytes: three blocks of 64 KiB and a tail of 17, so the last read at that size is a
  // partial one.
  const std::string bytes = pattern_bytes(3 * 64 * 1024 + 17);
  auto path = dir.write("data.bin", bytes);
  const std::string expected = sha256sum_of(path);
  // Stops here if sha256sum gave nothing, before an empty string is compared with real digests.
  ASSERT_EQ(expected.size(), 64u);

  // From one byte per chunk to 1 GiB, far more than the file holds: the chunk size may change the
  // speed but not the digest or the count.
  for (std::size_t chunk : {std::size_t{1}, kSha256MinChunk, kSha256DefaultChunk, std::size_t{1} << 30}) {
    auto got = sha256_file(path, chunk);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->hex(), expected) << chunk;
    EXPECT_EQ(got->byte_count, bytes.size());
  }
}

TEST(Sha256, HashesAnEmptyFileAndRefusesWhatIsNoFile) {
  test::TempDir dir;
  auto empty = sha256_file(dir.write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->byte_count, 0u);
  EXPECT_EQ(empty->hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The expected texts are the system's own for ENOENT and, below, EISDIR.
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");

  // A FIFO without a writer would block a plain open; it is refused at once.
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = sha256_file(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().message, "not a regular file");
}

TEST(Sha256, AKnownLengthSparesOnlyTheReadThatWouldConfirmTheEnd) {
  test::TempDir dir;
  const std::string bytes = pattern_bytes(100 * 1024 + 5);
  auto path = dir.write("data.bin", bytes);
  // The file has 102405 bytes, so this buffer needs two reads for the data, 65536 and then 36869.
  std::vector<std::uint8_t> buffer(64 * 1024);
  // Whatever length a look gave, the whole file is hashed.
  for (std::uint64_t length : {bytes.size(), bytes.size() - 1, bytes.size() + 1, std::size_t{0}}) {
    OpenFd file(path);
    auto got = sha256_fd_of_length(file.fd, buffer, length);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->digest, sha256_bytes(bytes)) << length;
    EXPECT_EQ(got->byte_count, bytes.size()) << length;
  }
  // A short read exactly at the length ends it: one more read of this empty, non-blocking pipe
  // would fail.
  int ends[2];
  // The write end must stay open until the hash is done. With it closed, a further read would
  // report the end of the stream instead of failing with EAGAIN, and the test would no longer
  // notice that read.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::write(ends[1], "abc", 3), 3);
  auto got = sha256_fd_of_length(ends[0], buffer, 3);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->digest, sha256_bytes("abc"));
}

TEST(Sha256, ByteCountOverflowIsRefused) {
  // Three more bytes land exactly on the largest value, which is still allowed; the next single
  // byte would wrap to 0.
  std::uint64_t count = UINT64_MAX - 3;
  EXPECT_TRUE(add_stream_bytes(count, 3));
  EXPECT_EQ(count, UINT64_MAX);
  auto over = add_stream_bytes(count, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "stream byte count overflow");
  EXPECT_TRUE(over.error().is(StreamErrorKind::overflow));
}

TEST(Sha256, CopyHashesWhatItWrites) {
  test::TempDir dir;
  // 1000003 bytes through a 4096-byte buffer make 244 full rounds and a last one of 579.
  const std::string bytes = pattern_bytes(1000 * 1000 + 3);
  auto src_path = dir.write("src", bytes);
  OpenFd src(src_path);
  // O_EXCL makes the open fail if the file already exists, so the bytes compared below come from
  // this copy.
  OpenFd dst(dir / "dst", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(src.fd, 0);
  ASSERT_GE(dst.fd, 0);
  Bytes buffer(4096);
  auto copied = copy_fd_hashed(src.fd, dst.fd, buffer);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->byte_count, bytes.size());
  EXPECT_EQ(copied->digest, sha256_bytes(bytes));
  EXPECT_EQ(test::read_file(dir / "dst"), bytes);

  // A destination that cannot be written reports the system's text.
  OpenFd src2(src_path);
  // The source is opened a second time because the first descriptor now stands at the end of the
  // file: with nothing left to copy, no write would be tried and nothing could fail.
  OpenFd read_only(src_path);
  auto refused = copy_fd_hashed(src2.fd, read_only.fd, buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Bad file descriptor");
}

// Streams handed over piece by piece, several in one buffer or one across several, come back
// with the digests of their bytes, in order, whether they are asked for at once or later.
TEST(Sha256, PipelineDigestsEachStreamOfPieces) {
  // The lengths sit around the 1000-byte buffer: empty, far below, one short, exactly full and
  // many times over. The empty streams come first and in the middle, so a stream may end without a
  // single byte submitted.
  const std::vector<std::string> streams = {"", pattern_bytes(1), pattern_bytes(999), "", pattern_bytes(1000),
                                            pattern_bytes(4321), pattern_bytes(20000), pattern_bytes(3)};
  // The lag is how many ended streams stay unasked. With 0 a digest is fetched as soon as its
  // stream ends; with 5 the first is fetched after the sixth stream, and five are left for the
  // last loop.
  for (std::size_t lag : {0, 1, 5}) {
    Sha256Pipeline pipeline(1000, 2);
    std::vector<std::uint64_t> tickets;
    std::size_t asked = 0;
    for (const auto& bytes : streams) {
      for (std::size_t at = 0; at < bytes.size();) {
        auto room = pipeline.acquire();
        ASSERT_FALSE(room.empty());
        // The piece grows with the position: 1, 2, 4, 8 bytes at positions 0, 1, 3, 7, unless the
        // room or the stream ends first. Boundaries of pieces and buffers thus rarely coincide.
        std::size_t n = std::min({bytes.size() - at, room.size(), 1 + at % 700});  // uneven pieces
        std::memcpy(room.data(), bytes.data() + at, n);
        pipeline.submit(n);
        at += n;
        pipeline.acquire();
        pipeline.submit(0);  // room given back unused adds nothing
      }
      // The ticket stands for the stream just closed; bytes submitted from here on belong to the
      // next one.
      tickets.push_back(pipeline.end_stream());
      for (; asked + lag < tickets.size(); ++asked) {
        auto digest = pipeline.digest(tickets[asked]);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, sha256_bytes(streams[asked])) << asked << " with lag " << lag;
      }
    }
    // With a lag, earlier digests are still waiting here. The loop below shows that the refused
    // ticket did not disturb them.
    EXPECT_FALSE(pipeline.digest(tickets.back() + 1)) << "a ticket out of order is refused";
    for (; asked < tickets.size(); ++asked) {
      auto digest = pipeline.digest(tickets[asked]);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, sha256_bytes(streams[asked])) << asked << " with lag " << lag;
      // A digest already fetched still counts as ready.
      EXPECT_TRUE(pipeline.ready(tickets[asked]));
    }
  }
}

// Small streams wait in their buffer until it fills or one of their digests is asked for; a digest
// asked for never waits on bytes that were not handed over.
TEST(Sha256, PipelineHandsSmallStreamsOverInBatches) {
  // Three streams of 3 bytes take 9 of the buffer's 1000, so none of them fills it.
  Sha256Pipeline pipeline(1000, 2);
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 3; ++i) {
    auto room = pipeline.acquire();
    std::memcpy(room.data(), "abc", 3);
    pipeline.submit(3);
    tickets.push_back(pipeline.end_stream());
  }
  EXPECT_FALSE(pipeline.ready(tickets[0])) << "nothing was handed over yet";
  // Asking is what sends the partly filled buffer off; without that step this call would wait for
  // work that nobody had been given.
  auto first = pipeline.digest(tickets[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, sha256_bytes("abc"));
  for (std::size_t k = 1; k < tickets.size(); ++k) {
    auto d = pipeline.digest(tickets[k]);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, sha256_bytes("abc"));
  }
  // A stream that fills a whole buffer.
  const std::string big = pattern_bytes(1000);
  auto room = pipeline.acquire();
  // After the batch was handed over, the next room is a whole buffer again. The stream below fills
  // it to the last byte, so its end falls exactly on the buffer's edge.
  ASSERT_EQ(room.size(), 1000u);
  std::memcpy(room.data(), big.data(), big.size());
  pipeline.submit(big.size());
  const std::uint64_t ticket = pipeline.end_stream();
  auto d = pipeline.digest(ticket);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256_bytes(big));
}

TEST(Hmac, MatchesTheRfc4231Vectors) {
  // A key shorter than the 64-byte block, which HMAC pads with zeros.
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  Bytes long_key(131, 0xaa);
  EXPECT_EQ(hex_encode(hmac_sha256(long_key, as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Empty key and empty data are legal inputs.
  EXPECT_EQ(hex_encode(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, VerifyComparesWholeMacs) {
  Bytes key(32, 7);
  auto mac = hmac_sha256(key, as_bytes("data"));
  EXPECT_TRUE(hmac_sha256_verify(key, as_bytes("data"), mac));
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("date"), mac));
  auto flipped = mac;
  // Only the last bit of the last byte differs, so a comparison that stopped early would miss it.
  flipped[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("data"), flipped));
  // A correct but shortened MAC must fail: matching the first 31 bytes is not enough.
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("data"), ByteView(mac.data(), 31)));
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("data"), {}));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// RFC 8032 section 7.1, tests 1 and 2.
struct Rfc8032Case {
  // The keys and signatures are lowercase hex, as from_hex() accepts no other and hex_encode() is
  // compared with them directly. The message holds raw bytes.
  const char* seed;
  const char* public_key;
  std::string message;
  const char* signature;
};
// Other tests pick rows by index, the first for its public key and the second for its signature,
// so new rows belong at the end.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, SignsAndVerifiesTheRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    auto seed = from_hex<32>(c.seed);
    auto pub = ed25519_public_key(seed);
    ASSERT_TRUE(pub);
    EXPECT_EQ(hex_encode(*pub), c.public_key);
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes,
    // which is why they can be compared with the published ones.
    auto sig = ed25519_sign(seed, as_bytes(c.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_encode(*sig), c.signature);
    EXPECT_TRUE(ed25519_verify(*pub, as_bytes(c.message), *sig));
  }
}

TEST(Ed25519, GeneratedKeysSignAndRefuseEveryTamperedPart) {
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair);
  auto other = ed25519_generate();
  ASSERT_TRUE(other);
  EXPECT_NE(pair->seed, other->seed);
  // The public key is a function of the seed, so deriving it again must give the generated one.
  EXPECT_EQ(*ed25519_public_key(pair->seed), pair->public_key);

  const std::string message = "manifest bytes";
  auto sig = ed25519_sign(pair->seed, as_bytes(message));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519_verify(pair->public_key, as_bytes(message), *sig));
  EXPECT_FALSE(ed25519_verify(pair->public_key, as_bytes("manifest byteS"), *sig));
  EXPECT_FALSE(ed25519_verify(other->public_key, as_bytes(message), *sig));
  auto bent = *sig;
  // Byte 10 lies in R, the first half of the signature. The next test works on S, the second half.
  bent[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(pair->public_key, as_bytes(message), bent));
}

TEST(Ed25519, SignatureWithSPlusOrderIsRefused) {
  const auto& c = kRfc8032[1];
  auto pub = from_hex<32>(c.public_key);
  auto sig = from_hex<64>(c.signature);
  // L, little-endian; S + L is the same scalar modulo L but a second encoding.
  auto order = from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds the two 32-byte numbers from the lowest byte up. The first pair, 0x08 + 0xED, gives 0xF5
  // without a carry; the second, 0x5A + 0xD3, gives 0x12D, so 0x2D is stored and 1 carried.
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // S is below L and L is below 2^253, so the sum fits in 32 bytes. A carry here would mean the
  // test had built some other number.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(pub, as_bytes(c.message), sig));

  // S = L exactly is refused as well.
  Ed25519Signature s_is_l{};
  // L is zero modulo itself, so this is a second encoding of S = 0 and the lowest value out of
  // range.
  std::copy(order.begin(), order.end(), s_is_l.begin() + 32);
  EXPECT_FALSE(ed25519_verify(pub, as_bytes(c.message), s_is_l));
}

// The curve's cofactor is 8, which gives one point of order 1, one of order 2, two of order 4 and
// four of order 8: these eight rows. Rows that differ only in the top bit of the last byte, such
// as 05 and 85, share y and have opposite signs of x.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

TEST(Ed25519, DecodesOnlyPointsOnTheCurve) {
  // A key encodes y in 255 little-endian bits and the sign of x in the top bit. The field's prime
  // p is 2^255 - 19, so a y of p or more is a second spelling of a smaller number, and a sign of 1
  // for x = 0 is a second spelling of the same point.
  struct Case {
    const char* key;
    bool valid;
  } cases[] = {
      {"5866666666666666666666666666666666666666666666666666666666666666", true},  // base point
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no x
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = 2^255 - 1
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign 1
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x = 0, sign 1
  };
  // Asked again, after more valid keys than are remembered, every answer stays the same.
  std::vector<Ed25519PublicKey> generated;
  for (int i = 0; i < 10; ++i) generated.push_back(ed25519_generate()->public_key);
  // The second round comes after 13 different valid keys, so an answer that was remembered and one
  // that must be worked out again both have to agree with the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(ed25519_is_valid_point(from_hex<32>(c.key)), c.valid) << c.key << " round " << round;
    }
    for (const auto& key : generated) EXPECT_TRUE(ed25519_is_valid_point(key)) << hex_encode(key);
  }
  // The length is part of the answer: one byte less or more than 32 is not a point, whatever the
  // bytes say.
  EXPECT_FALSE(ed25519_is_valid_point(Bytes(31, 0)));
  EXPECT_FALSE(ed25519_is_valid_point(Bytes(33, 0)));

  // A key that is not a point never verifies, whatever OpenSSL makes of it. The non-canonical
  // identity encodings would otherwise take (R = identity, S = 0) for any message.
  Ed25519Signature identity_sig{};
  // R is y = 1, the identity, and S stays 0. Verification asks whether S*B equals R + k*A; with A
  // the identity as well, both sides are the identity for any k, and so for any message.
  identity_sig[0] = 1;
  for (const auto& c : cases) {
    if (c.valid) continue;
    EXPECT_FALSE(ed25519_verify(from_hex<32>(c.key), as_bytes("any message"), identity_sig)) << c.key;
  }
}

TEST(Ed25519, TellsSmallOrderKeysFromOtherPoints) {
  for (const char* key : kSmallOrder) {
    auto bytes = from_hex<32>(key);
    // Small-order keys are proper points of the curve, so the point check alone does not rule them
    // out; that takes the second question.
    EXPECT_TRUE(ed25519_is_valid_point(bytes)) << key;
    EXPECT_TRUE(ed25519_is_small_order(bytes)) << key;
  }
  // The base point has the large prime order L, and so do the public keys derived from it below.
  EXPECT_FALSE(ed25519_is_small_order(
      from_hex<32>("5866666666666666666666666666666666666666666666666666666666666666")));
  EXPECT_FALSE(ed25519_is_small_order(from_hex<32>(kRfc8032[0].public_key)));
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(ed25519_is_small_order(pair->public_key));
  // Not a point at all: not a small-order point either.
  EXPECT_FALSE(ed25519_is_small_order(
      from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000")));

}

TEST(Random, GivesFreshBytesAndLowercaseHexTokensOfAnySize) {
  // Zero bytes is a valid request with an empty result, not an error.
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto token = random_hex_token();
  ASSERT_TRUE(token);
  // The default token has 64 digits, which is 32 bytes.
  EXPECT_TRUE(is_lower_hex(*token, 64)) << *token;
  auto token2 = random_hex_token();
  ASSERT_TRUE(token2);
  EXPECT_NE(*token, *token2);
  // The argument counts bytes, not digits: 16 bytes become 32 characters.
  EXPECT_EQ(random_hex_token(16)->size(), 32u);

  // Beyond the kernel's 32 MiB per call: the loop must fill the tail too.
  auto big = random_bytes((std::size_t{1} << 25) + 4096);
  ASSERT_TRUE(big);
  // The last 4096 bytes lie beyond what one call delivers. If they were left unfilled they would
  // still be zero; random bytes have no realistic chance of that.
  Bytes tail(big->end() - 4096, big->end());
  EXPECT_NE(tail, Bytes(4096, 0));
}

// Like from_hex(), for vectors of any length. A bad vector is reported and yields empty bytes, so
// the test goes on without touching a missing value.
Bytes bytes_of(std::string_view hex) {
  auto decoded = hex_decode(hex, HexCase::lower_only);
  EXPECT_TRUE(decoded) << hex;
  return decoded ? *decoded : Bytes{};
}

TEST(AesGcm, SealsTheKnownVectorAndOpensOnlyWhatItSealed) {
  // AES-256 with a 96-bit nonce and associated data (GCM test case 16 of the published vectors).
  const Bytes key = bytes_of("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = bytes_of("cafebabefacedbaddecaf888");
  const Bytes aad = bytes_of("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes plain = bytes_of(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
      "0de657ba637b39");
  // The sealed form is the ciphertext followed by the 16-byte tag: 60 bytes of plaintext become
  // 76. As 60 is not a multiple of 16, the vector also covers a partial last block.
  auto sealed = aes256_gcm_seal(key, nonce, aad, plain);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(hex_encode(*sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
            "6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = aes256_gcm_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // A changed byte anywhere, other associated data, or a short input: refused the same way.
  for (std::size_t at : {std::size_t{0}, sealed->size() - 1}) {
    Bytes changed = *sealed;
    changed[at] ^= 1;
    auto refused = aes256_gcm_open(key, nonce, aad, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "authentication failed");
  }
  EXPECT_FALSE(aes256_gcm_open(key, nonce, bytes_of("feedface"), *sealed));
  // 15 bytes cannot even hold the tag.
  EXPECT_FALSE(aes256_gcm_open(key, nonce, aad, Bytes(15, 0)));
  // A 16-byte key would suit AES-128, and GCM itself allows a 16-byte nonce, but this interface
  // takes only 32 and 12 bytes.
  EXPECT_FALSE(aes256_gcm_seal(Bytes(16, 0), nonce, aad, plain));
  EXPECT_FALSE(aes256_gcm_seal(key, Bytes(16, 0), aad, plain));

  // An empty secret still carries its tag.
  auto empty = aes256_gcm_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  // No ciphertext, only the tag, which still vouches for the key, the nonce and the empty
  // associated data.
  EXPECT_EQ(empty->size(), kAesGcmTagBytes);
  EXPECT_TRUE(aes256_gcm_open(key, nonce, {}, *empty));
}

TEST(Wipe, ClearsTheWatchedBytesAtTheEndOfItsScope) {
  std::string secret = "not for long";
  {
    // Wipe is given an address and a length, so the string must not grow or move while it is
    // watched. The inner scope ends the guard before the check below.
    Wipe wipe_secret(secret.data(), secret.size());
  }
  // The string keeps its 12 characters; only their contents become zero.
  EXPECT_EQ(secret, std::string(12, '\0'));
}

}  // namespace
}  // namespace qor
