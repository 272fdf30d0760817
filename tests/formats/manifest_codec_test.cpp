/*
 * Checks that the runtime manifest codec accepts exactly one spelling of a manifest and reports
 * other input with precise messages. The golden manifest is encoded once per test as the base
 * text, replace_once derives a faulty variant from it, and decode_error turns the decoder's result
 * into text to compare. The cases show an order of checks: byte length, then JSON reading, then
 * content rules, then canonical form. The last test builds a manifest that fills the size limit
 * exactly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "formats/manifest_fixture.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "support/error_text.hpp"

namespace {

using qor::formats::decode_runtime_manifest;
using qor::formats::encode_canonical_manifest;
using qor::formats::kMaxManifestBytes;

std::string golden_bytes() { return *encode_canonical_manifest(qor::test::golden_manifest()); }

// Changes the first occurrence in a copy. If the text is absent, the failure names it and replace
// then throws, because npos lies past the end, so a case cannot run on unchanged bytes.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

std::string decode_error(const std::string& bytes) {
  return qor::test::text_of(decode_runtime_manifest(bytes));
}

TEST(ManifestCodec, GoldenRoundTripsByteForByte) {
  const std::string bytes = golden_bytes();
  EXPECT_EQ(bytes.substr(0, 60), R"({"format":"qorruntime","formatVersion":1,"runtimeId":"qor-se)");
  // An empty list is written out, not omitted.
  EXPECT_NE(bytes.find(R"("dependencies":[],)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("executable":true})"), std::string::npos);
  auto decoded = decode_runtime_manifest(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, qor::test::golden_manifest());
  EXPECT_EQ(*encode_canonical_manifest(*decoded), bytes);
}

TEST(ManifestCodec, OnlyTheCanonicalFormIsAccepted) {
  const std::string g = golden_bytes();
  const std::string not_canonical = "runtime manifest is not canonical JSON";
  std::string pretty = g;
  // Each comma before a quote grows from one character to three, and i += 3 continues at the quote
  // after the inserted text.
  for (std::size_t i = 0; (i = pretty.find(",\"", i)) != std::string::npos; i += 3) pretty.replace(i, 1, ",\n ");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"pretty", pretty},
      {"trailing line feed", g + "\n"},
      {"leading blank", " " + g},
      {"reordered member", replace_once(g, R"("format":"qorruntime","formatVersion":1)",
                                        R"("formatVersion":1,"format":"qorruntime")")},
      {"escaped solidus", replace_once(g, "https://www", "https:\\/\\/www")},
      {"escaped letter", replace_once(g, "\"qorruntime\"", "\"qorr\\u0075ntime\"")},
      {"blank between brackets", replace_once(g, "\"dependencies\":[]", "\"dependencies\":[ ]")},
      {"record as array",
       replace_once(g, R"({"id":"qor-service","version":"1"})", R"(["qor-service","1"])")},
  };
  // None of these gets the JSON error prefix: the reader takes them all, even a record written as
  // an array, and only the comparison of form refuses them.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), not_canonical) << c.name;

  // A broken rule is reported before the form.
  EXPECT_EQ(decode_error(replace_once(pretty, "qorruntime", "Qor")), "unsupported runtime format Qor");
}

TEST(ManifestCodec, ReaderRefusalsCarryThePrefixAndPosition) {
  const std::string g = golden_bytes();
  const std::string p = "invalid runtime manifest JSON: ";
  EXPECT_EQ(decode_error(""), "runtime manifest byte length must be between 1 and 4194304");
  EXPECT_EQ(decode_error(std::string(kMaxManifestBytes + 1, ' ')),
            "runtime manifest byte length must be between 1 and 4194304");
  // Columns count from 1 and point at the last byte read when the error is found: here the closing
  // quote of "bogus" is byte 30. A missing field is noticed at the closing brace.
  EXPECT_EQ(decode_error(R"({"format":"qorruntime","bogus":1})"),
            p + "unknown field `bogus`, expected one of `format`, `formatVersion`, `runtimeId`, "
                "`runtimeVersion`, `target`, `pythonAbi`, `provides`, `dependencies`, `entryPoints`, "
                "`installedBytes`, `files`, `licenses`, `publisherKeyId` at line 1 column 30");
  EXPECT_EQ(decode_error(R"({"format":"a","format":"b"})"), p + "duplicate field `format` at line 1 column 22");
  EXPECT_EQ(decode_error(R"({"format":"qorruntime"})"), p + "missing field `formatVersion` at line 1 column 23");
  EXPECT_EQ(decode_error(R"({"format":null})"), p + "invalid type: null, expected a string at line 1 column 14");
  EXPECT_EQ(decode_error(R"({"format":"x","formatVersion":1.0})"),
            p + "invalid type: floating point `1.0`, expected u32 at line 1 column 33");
  EXPECT_EQ(decode_error("[\"qorruntime\",1]"),
            p + "invalid length 2, expected struct RuntimeManifest with 13 elements at line 1 column 16");
  EXPECT_EQ(decode_error("\"x\""), p + "invalid type: string \"x\", expected struct RuntimeManifest at line 1 column 3");
  EXPECT_EQ(decode_error(g + "x"), p + "trailing characters at line 1 column " + std::to_string(g.size() + 1));

  auto with_size = [&](const std::string& size) { return replace_once(g, R"("size":5,)", "\"size\":" + size + ","); };
  // rfind with position 0 tests for a prefix; the line and column are left out because they depend
  // on the golden text.
  EXPECT_EQ(decode_error(with_size("-5")).rfind(p + "invalid value: integer `-5`, expected u64", 0), 0u);
  // This number is 2^64, one more than a u64 can hold, and the reader then treats it as floating
  // point.
  EXPECT_EQ(decode_error(replace_once(g, R"("installedBytes":12)", R"("installedBytes":18446744073709551616)"))
                .rfind(p + "invalid type: floating point", 0),
            0u);
  EXPECT_EQ(decode_error(replace_once(g, R"({"id":"qor-service","version":"1"})", R"({"id":"qor-service"})"))
                .rfind(p + "missing field `version`", 0),
            0u);
}

// A valid manifest padded to exactly n bytes through its file paths.
std::string manifest_of_size(std::size_t n) {
  // Fills the file list with 16000 one-byte records, then lengthens paths until the encoding has n
  // bytes. The entry point and licence must be redirected to a listed file because the golden
  // files are gone.
  auto m = qor::test::golden_manifest();
  m.files.clear();
  const std::size_t count = 16000;
  char name[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "payload/f%05zu", i);
    m.files.push_back({name, 1, std::string(64, 'a'), true});
  }
  m.entry_points[0].path = m.files[0].path;
  m.licenses[0].file = m.files[0].path;
  m.installed_bytes = count;
  std::size_t size = encode_canonical_manifest(m)->size();
  // A larger starting size would make the unsigned subtraction below wrap round.
  EXPECT_LE(size, n);
  std::size_t delta = n - size;
  // Starts at 1 because the entry point and licence refer to the path of file 0. A 14-character
  // path can grow by 166 to reach 180, and each added ASCII character adds one byte to the JSON.
  // The numbers before the padding keep the paths distinct and in order.
  for (std::size_t i = 1; i < count && delta > 0; ++i) {
    std::size_t grow = std::min<std::size_t>(delta, 180 - m.files[i].path.size());
    m.files[i].path += "-" + std::string(grow - 1, 'x');
    delta -= grow;
  }
  EXPECT_EQ(delta, 0u);
  return *encode_canonical_manifest(m);
}

// Complements the refusal of one byte more in the test above: the limit itself is allowed.
TEST(ManifestCodec, DecodesAManifestOfExactlyTheSizeBound) {
  std::string at_bound = manifest_of_size(kMaxManifestBytes);
  ASSERT_EQ(at_bound.size(), kMaxManifestBytes);
  EXPECT_EQ(decode_error(at_bound), "ok");
}

}  // namespace
