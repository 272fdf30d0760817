/*
 * Checks the JSON writer's output byte for byte: string escapes, float text, layout, key order and
 * the ASCII-only rewrite. Some tests compare with spelled-out text, while others parse the output
 * again and compare values or float bits, which holds reader and writer to each other. The last
 * test joins these: canonical text must survive parse and to_compact unchanged, while other
 * spellings of the same content must not.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/json_reader.hpp"
#include "core/json_text.hpp"
#include "core/json_writer.hpp"

namespace qor::json {
namespace {

TEST(JsonWriter, EscapesExactlyTheCanonicalSet) {
  std::string out;
  append_quoted(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\0", 15));
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\\u0000\""));
}

// The writer scans in blocks too: an escape must be found wherever it falls, at the very end
// included, and bytes at or above 0x80 pass as they are.
TEST(JsonWriter, EscapesWhereverTheSpecialByteFalls) {
  struct Case {
    char special;
    std::string escaped;
  };
  const Case cases[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  // Offsets 0 to 39 put the special byte on both sides of 8-, 16- and 32-byte boundaries. The
  // second text shifts it two bytes further and ends with it.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string run(at, 'a');
    for (const auto& c : cases) {
      std::string out;
      append_quoted(out, run + c.special + "b\xC3\xA9");
      EXPECT_EQ(out, "\"" + run + c.escaped + "b\xC3\xA9\"") << at;
      out.clear();
      append_quoted(out, "\xC3\xA9" + run + c.special);
      EXPECT_EQ(out, "\"\xC3\xA9" + run + c.escaped + "\"") << at;
    }
  }
}

// The rewrite works on JSON text, so escapes already in it stay as they are. Characters above
// U+FFFF need two escapes: U+1F3A8 minus 0x10000 is 0xF3A8, whose upper ten bits 0x3C give d83c
// and lower ten bits 0x3A8 give dfa8.
TEST(JsonWriter, AsciiOnlyTextEscapesEveryOtherCharacterAndKeepsTheValue) {
  struct Case {
    std::string text;
    std::string ascii;
  };
  const Case cases[] = {
      {R"({"a":[1,"b\n"]})", R"({"a":[1,"b\n"]})"},
      {"[\"\xC2\xB7 step\"]", R"(["\u00b7 step"])"},
      {"\"\xE2\x82\xAC\xE6\x97\xA5\"", R"("\u20ac\u65e5")"},
      {"\"\xF0\x9F\x8E\xA8\"", R"("\ud83c\udfa8")"},
      {"{\"\xC3\xA9\":\"\xC3\xA9\"}", R"({"\u00e9":"\u00e9"})"},
      // Not UTF-8: the bytes stay as they were.
      {"\"\xFF\xC3\"", "\"\xFF\xC3\""},
  };
  for (const auto& c : cases) {
    const std::string out = ascii_only(c.text);
    EXPECT_EQ(out, c.ascii) << c.text;
    auto before = parse(c.text);
    // Comparing values needs a text that parses; for one that does not, the byte comparison above
    // is the whole check.
    if (!before) continue;
    auto after = parse(out);
    ASSERT_TRUE(after) << out;
    EXPECT_EQ(to_compact(*after), to_compact(*before)) << out;
  }
}

// Whole values keep .0 so that they are read back as floats. The switch to an exponent lies
// between 1e15 and 1e16 for large values and between 0.00001 and 1e-6 for small ones.
TEST(JsonWriter, FloatsAreShortestAndStayFloats) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {16.0, "16.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;

  // The fixed seed makes a failure repeatable. Bits are compared and not values, because == would
  // take -0.0 for 0.0.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = format_float(d);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->if_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->if_float()), std::bit_cast<std::uint64_t>(d)) << text;
  }

  Writer w;
  w.begin_array().f64(std::nan("")).f64(INFINITY).f64(2).u64(2).i64(-2).end_array();
  EXPECT_EQ(w.text(), "[null,null,2.0,2,-2]");
}

Value sample() {
  Object inner;
  inner.push_back("e", "x");
  Array d;
  d.push_back(1.0);
  d.push_back(Value(inner));
  Object o;
  o.push_back("b", Array{});
  o.push_back("a", 1);
  o.push_back("c", Object{});
  o.push_back("d", Value(d));
  return Value(o);
}

TEST(JsonWriter, WritesCompactAndPrettyText) {
  EXPECT_EQ(to_compact(sample()), "{\"b\":[],\"a\":1,\"c\":{},\"d\":[1.0,{\"e\":\"x\"}]}");
  EXPECT_EQ(to_pretty(sample()),
            "{\n"
            "  \"b\": [],\n"
            "  \"a\": 1,\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1.0,\n"
            "    {\n"
            "      \"e\": \"x\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value("s")), "\"s\"");

  // A record written member by member, pretty.
  Writer w(Style::pretty);
  w.begin_object().key("schemaVersion").u64(1).key("manifest").begin_object();
  w.key("shape").begin_array().u64(4).u64(8).end_array().end_object().key("ok").boolean(true).end_object();
  EXPECT_EQ(w.text(),
            "{\n  \"schemaVersion\": 1,\n  \"manifest\": {\n    \"shape\": [\n      4,\n      8\n    ]\n  },\n"
            "  \"ok\": true\n}");
}

TEST(JsonWriter, SortedKeysCompareUtf8Bytes) {
  Object o;
  o.push_back("\xC3\xA9", 0);
  o.push_back("b", 1);
  Object nested;
  nested.push_back("d", nullptr);
  nested.push_back("c", false);
  o.push_back("a", Value(nested));
  o.push_back("Z", -1);
  EXPECT_EQ(to_compact(Value(o), KeyOrder::sorted),
            "{\"Z\":-1,\"a\":{\"c\":false,\"d\":null},\"b\":1,\"\xC3\xA9\":0}");
  EXPECT_EQ(to_compact(Value(o)), "{\"\xC3\xA9\":0,\"b\":1,\"a\":{\"d\":null,\"c\":false},\"Z\":-1}");
}

TEST(JsonWriter, CanonicalReencodingIsByteIdenticalOnlyForCanonicalText) {
  const std::string canonical =
      "{\"format\":\"qorruntime\",\"formatVersion\":1,\"target\":{\"os\":\"windows\",\"deviceFamilies\":"
      "[\"snapdragon-x2\"]},\"dependencies\":[],\"files\":[{\"path\":\"payload/a b/\xC3\xA9.txt\",\"size\":"
      "18446744073709551615,\"sha256\":\"00\",\"executable\":false}],\"note\":\"tab\\there \\\"q\\\" \\u001f"
      " \x7f\",\"scale\":{\"default\":1.0,\"minimum\":-0.5,\"maximum\":1e16}}";
  auto v = parse(canonical);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(to_compact(*v), canonical);

  // These texts parse, but to_compact gives them another spelling; 1E2, for one, is a float and
  // comes back as 100.0. Key order is not among the differences, since to_compact keeps the stored
  // order unless asked for KeyOrder::sorted.
  const std::string not_canonical[] = {
      to_pretty(*v),
      canonical + "\n",
      " " + canonical,
      "{\"path\":\"payload\\/a\"}",                                  // solidus escaped
      "{\"path\":\"\\u0061\"}",                                      // needless escape
      "{\"note\":\"\\u001F\"}",                                      // uppercase hex
      "{\"dependencies\":[ ]}",                                      // blank between brackets
      "{\"n\":1E2}",
  };
  auto reordered = to_compact(*parse("{\"formatVersion\":1,\"format\":\"qorruntime\"}"), KeyOrder::sorted);
  EXPECT_EQ(reordered, "{\"format\":\"qorruntime\",\"formatVersion\":1}");
  for (const auto& text : not_canonical) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    std::string again = to_compact(*doc);
    EXPECT_NE(again, text) << text;
    EXPECT_EQ(*parse(again), *doc) << text;  // same content, one byte form
  }
  EXPECT_EQ(to_compact(*parse(to_pretty(*v))), canonical);
}

}  // namespace
}  // namespace qor::json
