/*
 * Checks JSON reading at two levels: parse turns a whole text into a Value tree, and Reader lets
 * the caller pull keys, elements and typed values one at a time. Both report a refusal as a
 * sentence ending in line and column, compared here mostly word for word. Lines count from 1, and
 * columns count the bytes read on the current line, so column 0 means nothing has been read there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "core/json_reader.hpp"
#include "core/json_value.hpp"

namespace qor::json {
namespace {

// The text is a std::string rather than a char pointer so that it can hold a NUL byte; such an
// entry is built with an explicit length.
struct Refusal {
  std::string text;
  std::string message;
};

// nested(2) gives [[]]: with the closing half in place, depth is the sole fault a text can have.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, RefusesBadDocumentsWithExactTextAndPosition) {
  // The column names the byte where reading failed: in [1,] it is the bracket, 4, while [1, ends
  // after 3. A malformed UTF-8 sequence is placed at its first byte, a repeated key at its closing
  // quote and an out-of-range number at its last digit.
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru ", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.8e308", "number out of range at line 1 column 8"},
      {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // U+D800 as UTF-8
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},          // cut short
      {"\"ab\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonReader, DepthBoundIsTheCallers) {
  // The bound is inclusive: 127 levels pass by default, and a 128th is refused.
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_TRUE(parse("{\"a\":[{}]}", {.max_depth = 3}));
  // The outer object and the list use up both levels, so the inner brace at column 7 is refused.
  auto r = parse("{\"a\":[{}]}", {.max_depth = 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 7");
  // No caller can lift the bound past the ceiling.
  EXPECT_TRUE(parse(nested(kMaxDepthCeiling), {.max_depth = 1'000'000}));
  // One level over the ceiling is enough to be refused, although the caller asked for a million.
  EXPECT_FALSE(parse(nested(kMaxDepthCeiling + 1), {.max_depth = 1'000'000}));
}

TEST(JsonReader, TellsIntegerKindsFromFloats) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // Plain digits stay integers up to 2^64-1 without a sign and down to -2^63 with a minus. A
  // fraction, an exponent or a value past those ends makes a float, and so does -0, because no
  // integer can keep its sign.
  const Case cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"-1", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      {"-0", Kind::floating},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
      {"1E2", Kind::floating},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775809", Kind::floating},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(*parse("18446744073709551615")->if_unsigned(), UINT64_MAX);
  EXPECT_EQ(*parse("-9223372036854775808")->if_signed(), INT64_MIN);
  // -0.0 == 0.0 holds, so equality would miss a lost sign; signbit does not.
  EXPECT_TRUE(std::signbit(*parse("-0")->if_float()));
  EXPECT_EQ(*parse("1e2")->if_float(), 100.0);
  // 2^64 is a power of two and so exact in a double, which allows plain equality.
  EXPECT_EQ(*parse("18446744073709551616")->if_float(), 18446744073709551616.0);
  // Too small for a double reads as zero, keeping its sign.
  EXPECT_EQ(*parse("1e-400")->if_float(), 0.0);
  EXPECT_TRUE(std::signbit(*parse("-1e-400")->if_float()));
  // The smallest positive double must not be rounded away to zero.
  EXPECT_EQ(*parse("5e-324")->if_float(), 5e-324);
}

TEST(JsonReader, DecodesStrings) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  // The pair d83d de00 joins as 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600, written as four UTF-8
  // bytes. A raw 7F is allowed, as JSON demands escapes only for the quote, the backslash and
  // bytes below 20 hex.
  const Case cases[] = {
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u00e9\\u20AC\"", "\xC3\xA9\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0000\"", std::string("\0", 1)},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
      {"\"\xEF\xBB\xBF\"", "\xEF\xBB\xBF"},  // inside a string it is just a character
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v->if_string(), c.decoded) << c.text;
  }
}

TEST(JsonReader, BuildsValuesKeepingMemberOrder) {
  auto v = parse(" {\"b\":[true,false,null],\r\n\t\"a\":{\"x\":\"y\"},\"c\":-2.5} \n");
  ASSERT_TRUE(v);
  const Object& o = *v->if_object();
  ASSERT_EQ(o.size(), 3u);
  // b comes first, as in the text, so members are not sorted by key.
  EXPECT_EQ(o.begin()->key, "b");
  EXPECT_EQ(*v->find("a")->find("x")->if_string(), "y");
  EXPECT_EQ(*v->find("c")->if_float(), -2.5);
  EXPECT_EQ(v->find("b")->if_array()->size(), 3u);
  // Absence is a null pointer, so a chained find needs a key known to exist.
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonReader, RepeatedKeysRefusedOrLastKept) {
  const std::string text = "{\"a\":1,\"b\":2,\"a\":3}";
  auto refused = parse(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate field `a` at line 1 column 16");

  auto kept = parse(text, {.duplicates = DuplicateKeys::keep_last});
  ASSERT_TRUE(kept);
  const Object& o = *kept->if_object();
  ASSERT_EQ(o.size(), 2u);
  // The repeat overwrites the value in the first member's place: a stays ahead of b and now holds
  // 3.
  EXPECT_EQ(o.begin()->key, "a");
  EXPECT_EQ(*o.begin()->value.if_unsigned(), 3u);

  // Large objects find repeats too (hashed, not scanned).
  std::string big = "{";
  // A comma follows each of the 100 members, so the repeated k42 can be appended directly. With
  // keep_last it replaces 42 by 0 and the count stays 100.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k42\":0}";
  auto r = parse(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("duplicate field `k42`"), std::string::npos);
  auto last = parse(big, {.duplicates = DuplicateKeys::keep_last});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->if_object()->size(), 100u);
  EXPECT_EQ(*last->find("k42")->if_unsigned(), 0u);
}

TEST(JsonReader, RepeatedKeysCanBeKeptForARecordReaderToJudge) {
  auto all = parse("{\"a\":1,\"b\":{\"c\":2,\"c\":3},\"a\":4}", {.duplicates = DuplicateKeys::keep_all});
  ASSERT_TRUE(all);
  const Object& o = *all->if_object();
  // Repeats count as members of their own, in text order, and the choice holds in the nested
  // object too.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ((o.begin() + 2)->key, "a");
  EXPECT_EQ(*(o.begin() + 2)->value.if_unsigned(), 4u);
  EXPECT_EQ(o.begin()->value, Value(1));
  EXPECT_EQ(all->find("b")->if_object()->size(), 2u);
}

struct TypedCase {
  std::string text;
  std::string message;
};

TEST(JsonReader, TypedReadsRefuseOtherKindsAfterTheValue) {
  // A fresh Reader for each text, so columns count from that text's start.
  auto u32 = [](std::string_view t) { Reader r(t); return r.read_u32(); };
  // Another kind is an invalid type, while an integer outside the range is an invalid value.
  // Scalars are read whole before the refusal, so 1.0 is placed at column 3; a list or map is
  // refused at its opening bracket. A float is shown by value, which is why 1e2 appears as 100.0.
  const TypedCase u32_cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected u32 at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {" {}", "invalid type: map, expected u32 at line 1 column 2"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},  // the value's own fault comes first
  };
  for (const auto& c : u32_cases) {
    auto r = u32(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  EXPECT_EQ(*u32("4294967295"), UINT32_MAX);

  Reader minus_zero("-0");
  EXPECT_EQ(minus_zero.read_u64().error().message,
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  // One above INT64_MAX still fits an unsigned integer, so the value is at fault and not the type.
  Reader big("9223372036854775808");
  EXPECT_EQ(big.read_i64().error().message,
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // The message quotes the decoded string with its inner quote and line end escaped again.
  Reader flag("\"tr\\\"ue\\n\"");
  EXPECT_EQ(flag.read_bool().error().message,
            "invalid type: string \"tr\\\"ue\\n\", expected a boolean at line 1 column 10");
  Reader text("{\"a\":1}");
  EXPECT_EQ(text.read_string().error().message, "invalid type: map, expected a string at line 1 column 1");
  // The other direction is allowed: an integer literal can be read as a float.
  Reader whole("7");
  EXPECT_EQ(*whole.read_f64(), 7.0);
}

TEST(JsonReader, UnsignedReadsAgreeAtEveryLimit) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string result;  // the value read, or the refusal
  };
  // Any 19-digit number fits 64 bits while a 20-digit one may not, so the cases sit on both sides
  // of that change. Past 2^64-1 the literal turns into a float, hence an invalid type; 4294967296
  // is still an integer, hence an invalid value for u32.
  const Case cases[] = {
      {"0", UINT64_MAX, "0"},
      {"9999999999999999999", UINT64_MAX, "9999999999999999999"},     // 19 digits
      {"10000000000000000000", UINT64_MAX, "10000000000000000000"},   // 20 digits
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", UINT64_MAX,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"4294967295", UINT32_MAX, "4294967295"},
      {"4294967296", UINT32_MAX, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"00", UINT64_MAX, "invalid number at line 1 column 2"},
      {"012", UINT64_MAX, "invalid number at line 1 column 2"},
      {"0.5", UINT64_MAX, "invalid type: floating point `0.5`, expected u64 at line 1 column 3"},
      {"12e1", UINT64_MAX, "invalid type: floating point `120.0`, expected u64 at line 1 column 4"},
      {"12E1", UINT64_MAX, "invalid type: floating point `120.0`, expected u64 at line 1 column 4"},
      {"-0", UINT64_MAX, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"-3", UINT32_MAX, "invalid value: integer `-3`, expected u32 at line 1 column 2"},
      {"1.", UINT64_MAX, "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string result;
    // max only selects the read to call: UINT32_MAX means read_u32, anything else read_u64.
    switch (c.max) {
      case UINT32_MAX: {
        auto n = r.read_u32();
        result = n ? std::to_string(*n) : n.error().message;
        break;
      }
      default: {
        auto n = r.read_u64();
        result = n ? std::to_string(*n) : n.error().message;
      }
    }
    EXPECT_EQ(result, c.result) << c.text;
    // Equal text means the read succeeded, since a refusal's sentence never matches its literal
    // here; only then is there an end to confirm.
    if (result == c.text) {
      EXPECT_TRUE(r.finish()) << c.text;  // the whole literal was read
    }
  }
  // What follows a literal is the next token's to judge.
  Reader list("[7,8 ,9x]");
  ASSERT_TRUE(list.begin_array());
  std::string seen;
  // The 9 is read as a complete number although x follows; the x, byte 8, is refused when the next
  // element is asked for.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(*list.next_element());
    seen += std::to_string(*list.read_u32());
  }
  EXPECT_EQ(seen, "789");
  EXPECT_EQ(list.next_element().error().message, "expected `,` or `]` at line 1 column 8");
}

// A string's text is scanned in blocks; the byte that ends a run must be found wherever it falls
// in a block, and the scan must stop at the end of the text.
TEST(JsonReader, StringsEndWhereverTheirSpecialByteFalls) {
  struct Case {
    std::string tail;      // after the quote and the run of plain bytes
    std::string decoded;   // the string read, or a refusal's description
    std::size_t column;    // of the refusal, counted from the run's end; 0 when read
  };
  const Case cases[] = {
      {"\"", "", 0},
      {"\\n\"", "\n", 0},
      {"\xC3\xA9\"", "\xC3\xA9", 0},
      {"\x7F\"", "\x7F", 0},
      {"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\xFF\"", "invalid unicode code point", 1},
      {"\xC3\"", "invalid unicode code point", 1},
  };
  // Runs of 0 to 39 bytes put the deciding byte at every offset of a block of up to 32 bytes, and
  // past its end.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string run(at, 'a');
    for (const auto& c : cases) {
      const std::string text = "\"" + run + c.tail;
      // Byte 1 is the quote and the run fills the next bytes, so with at = 3 the faulty byte is
      // column 1 + 3 + 1 = 5. In the object below, the brace moves it to 6.
      const std::string expected =
          c.column ? c.decoded + " at line 1 column " + std::to_string(1 + at + c.column) : run + c.decoded;
      auto v = parse(text);
      EXPECT_EQ(v ? *v->if_string() : v.error().message, expected) << text;
      // A key takes the same road, read in place; its text starts one byte later.
      const std::string object = "{" + text + ":1}";
      auto o = parse(object);
      const std::string key_expected =
          c.column ? c.decoded + " at line 1 column " + std::to_string(2 + at + c.column) : run + c.decoded;
      EXPECT_EQ(o ? o->if_object()->begin()->key : o.error().message, key_expected) << object;
    }
    // Cut short at the end of the text, with nothing after it to read.
    const std::string open = "\"" + run;
    EXPECT_EQ(parse(open).error().message, "EOF while parsing a string at line 1 column " + std::to_string(at + 1));
    // A lead byte with nothing after it is a bad code point rather than an early end, so its own
    // column is given.
    EXPECT_EQ(parse(open + "\xC3").error().message,
              "invalid unicode code point at line 1 column " + std::to_string(at + 2));
  }
}

TEST(JsonReader, PullsMembersAndElements) {
  Reader r("{\"n\": 5, \"list\": [\"a\", \"b\"], \"skip\": {\"x\": [1, {\"y\": null}]}, \"f\": 2.5}\n");
  ASSERT_TRUE(r.begin_object());
  auto key = r.next_key();
  // Two layers to test: the Result says whether reading worked, the optional inside it whether
  // there was another member.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "n");
  EXPECT_EQ(r.position(), (Position{1, 4}));  // just after the key's closing quote
  EXPECT_EQ(*r.read_u64(), 5u);
  EXPECT_EQ(**r.next_key(), "list");
  // The element loop has to run until next_element answers false, which ends the list; only then
  // does next_key go on with the object's members.
  ASSERT_TRUE(r.begin_array());
  std::string joined;
  while (*r.next_element()) joined += *r.read_string();
  EXPECT_EQ(joined, "ab");
  EXPECT_EQ(**r.next_key(), "skip");
  // The value is passed over whole, with the list and map inside it, so the next key is f and not
  // x or y.
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(**r.next_key(), "f");
  EXPECT_EQ(*r.read_f64(), 2.5);
  auto end = r.next_key();
  ASSERT_TRUE(end);
  // The end of an object is no error: the Result holds while the optional is empty, and the depth
  // is back to 0.
  EXPECT_FALSE(*end);
  EXPECT_EQ(r.depth(), 0u);
  // error and locate both append the current position, here just after the closing brace, byte 71.
  // One starts from a text, the other from an existing Error.
  EXPECT_EQ(r.error("missing field `x`").message, "missing field `x` at line 1 column 71");
  EXPECT_EQ(r.locate(Error("invalid length 3, expected fewer elements in array")).message,
            "invalid length 3, expected fewer elements in array at line 1 column 71");
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(r.position(), (Position{2, 0}));  // the final line end is read
}

TEST(JsonReader, SkipStillChecksWhatItSkips) {
  Reader r("[{\"a\": [1, 2,]}]");
  // The fault sits in a list nested inside the skipped one. Its closing bracket, byte 14, is
  // refused just as it would be in a full read.
  auto st = r.skip();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "trailing comma at line 1 column 14");
}

}  // namespace
}  // namespace qor::json
