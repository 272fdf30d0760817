/*
 * Pins down the base64 and hex text codecs from both sides: what the encoders write and which
 * texts the decoders refuse. Base64 decoding accepts one spelling per byte sequence, while the hex
 * decoder takes its case rule from the caller. Refusals carry a fixed message, with no position in
 * it.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/hex.hpp"

namespace qor {
namespace {

TEST(Base64, EncodesRfc4648VectorsAndDecodesThemBack) {
  // The last two vectors reach the final two alphabet symbols: fb ff splits into 62, 63 and 60,
  // giving +, / and 8 with one pad.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_encoded_size(plain.size()), encoded.size());
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(as_text(*back), plain);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // Unused low bits before padding must be zero: h is 33 (100001), so Zh== would drop a set bit,
  // while g is 32 and passes. The last literal is split because \xa9AA would read as one hex
  // escape.
  const char* refused[] = {
      " QUJD",      "QUJD ",     "QU JD",     "QUJD\n",    "QUJ=",  // blank; non-zero pad bits
      "QUJ",        "QQ",        "Q",         "Zm9vYg",    "Zm9vYg=",  // unpadded / short pad
      "Zh==",       "Zm9=",                                          // non-zero pad bits
      "====",       "Z===",      "=Zg=",      "Zg==Zg==",  "Z=g=",     // misplaced padding
      "Zm-_",       "Zm9v\r\n",  "Zm9.",      ("\xc3\xa9" "AA"),          // foreign characters
  };
  for (const char* text : refused) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << '"' << text << '"';
    EXPECT_EQ(r.error().message, "invalid base64");
  }
  // The neighbours of the refused pad-bit cases are fine.
  EXPECT_TRUE(base64_decode("QUI="));
  EXPECT_TRUE(base64_decode("QUJD"));
  EXPECT_TRUE(base64_decode("Zg=="));
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes data;
  // Each pass checks before it appends, so lengths 0 to 299 are covered. The step 37 is odd, so
  // the first 256 bytes take every value once.
  for (int i = 0; i < 300; ++i) {
    auto text = base64_encode(data);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
}

TEST(Hex, EncodesLowercaseAndDecodesStrictly) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");

  auto lower = hex_decode("000fa5ff", HexCase::lower_only);
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, Bytes(std::begin(bytes), std::end(bytes)));

  // Uppercase only where the caller admits it.
  EXPECT_FALSE(hex_decode("000FA5FF", HexCase::lower_only));
  auto upper = hex_decode("000FA5ff", HexCase::any);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *lower);

  for (const char* bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "+0", "\xc3\xa9"}) {
    auto r = hex_decode(bad, HexCase::any);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid hex");
  }

  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(hex_decode_into("beef", out, HexCase::lower_only));
  EXPECT_EQ(out[0], 0xbe);
  // The text must fill the buffer exactly: two bytes need four digits, so three and six are both
  // refused.
  EXPECT_FALSE(hex_decode_into("bee", out, HexCase::lower_only));
  EXPECT_FALSE(hex_decode_into("beef00", out, HexCase::lower_only));

  EXPECT_TRUE(is_lower_hex("00ff", 4));
  EXPECT_FALSE(is_lower_hex("00FF", 4));
  EXPECT_FALSE(is_lower_hex("00ff", 6));
}

}  // namespace
}  // namespace qor
