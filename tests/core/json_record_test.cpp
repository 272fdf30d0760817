/*
 * Checks how records turn JSON into structs: which inputs they accept and the exact message for
 * those they refuse. The structs at the top describe themselves through a static json_record(),
 * which the tests use either to parse text directly or to read a Value parsed before. Many
 * refusals are tabled as a text and its message, with two helper templates running the read and
 * flattening the outcome to one string. Text refusals end in a line and column, while those of a
 * Value carry no position. The wide records are generated in a loop to test the tracking of seen
 * fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "support/error_text.hpp"

namespace qor::json {
namespace {

// The order of the required() calls is part of the format: it gives the positions in the array
// form, so ["p",[1,2]] fills path and then shape, and it is the order in which messages list the
// expected names. Messages use the name given to Record, here FactorTensor, and not that of the
// C++ type.
struct Tensor {
  std::string path;
  std::array<std::uint64_t, 2> shape{};
  static const Record<Tensor>& json_record() {
    static const auto r =
        Record<Tensor>("FactorTensor").required("path", &Tensor::path).required("shape", &Tensor::shape);
    return r;
  }
  // Factor's defaulted comparison compares a and b with this one, so removing it would delete
  // Factor's operator and break the whole-record checks.
  bool operator==(const Tensor&) const = default;
};

struct Factor {
  std::string target;
  std::uint64_t rank = 0;
  double alpha = 0;
  std::string source_dtype, runtime_dtype, normalization;
  Tensor a, b;
  static const Record<Factor>& json_record() {
    static const auto r = Record<Factor>("FactorRecord")
                              .required("target", &Factor::target)
                              .required("rank", &Factor::rank)
                              .required("alpha", &Factor::alpha)
                              .required("sourceDtype", &Factor::source_dtype)
                              .required("runtimeDtype", &Factor::runtime_dtype)
                              .required("normalization", &Factor::normalization)
                              .required("a", &Factor::a)
                              .required("b", &Factor::b);
    return r;
  }
  bool operator==(const Factor&) const = default;
};

struct Compatible {
  std::string id, contract, fingerprint;
  static const Record<Compatible>& json_record() {
    static const auto r = Record<Compatible>("CompatibleModel")
                              .required("id", &Compatible::id)
                              .required("loraContractId", &Compatible::contract)
                              .required("graphFingerprint", &Compatible::fingerprint);
    return r;
  }
};

// Skips unknown members; its last field may be absent.
struct Platform {
  std::string os, cpu, accelerator;
  std::vector<std::string> families;
  std::string qnn_runtime;
  static const Record<Platform>& json_record() {
    // Because the optional field comes last, an array may stop after four elements. One that is
    // shorter still is told that 5 elements are expected, since the optional field is counted too.
    static const auto r = Record<Platform>("Platform", {.unknown = UnknownMembers::skip})
                              .required("os", &Platform::os)
                              .required("cpu", &Platform::cpu)
                              .required("accelerator", &Platform::accelerator)
                              .required("deviceFamilies", &Platform::families)
                              .optional("qnnRuntime", &Platform::qnn_runtime);
    return r;
  }
};

struct Verify {
  std::string deployment_path;
  static const Record<Verify>& json_record() {
    static const auto r = Record<Verify>("Verify").required("deploymentPath", &Verify::deployment_path);
    return r;
  }
};

// The number of known fields changes the wording of an unknown-field refusal: none gives "there
// are no fields", one (Verify) is named alone, two (Tensor) are joined with "or", and three
// (Compatible) follow "one of".
struct Nothing {
  static const Record<Nothing>& json_record() {
    static const Record<Nothing> r("Nothing");
    return r;
  }
};

struct Uninstall {
  std::string sha;
  std::optional<bool> allow;
  bool flag = true;  // the default an absent member keeps
  static const Record<Uninstall>& json_record() {
    // With array_form off, ["x"] is refused as a sequence at column 1, although its element would
    // suit the first field.
    static const auto r = Record<Uninstall>("Uninstall", {.array_form = false})
                              .required("manifestSha256", &Uninstall::sha)
                              .optional("allowRollbackLoss", &Uninstall::allow)
                              .optional("flag", &Uninstall::flag);
    return r;
  }
};

// Fields that may be left out stand before and between required ones.
struct Defaulted {
  std::uint32_t version = 1;
  std::string name;
  std::optional<std::string> note;
  std::uint64_t count = 0;
  static const Record<Defaulted>& json_record() {
    static const auto r = Record<Defaulted>("Defaulted")
                              .optional("version", &Defaulted::version)
                              .required("name", &Defaulted::name)
                              .optional("note", &Defaulted::note)
                              .required("count", &Defaulted::count);
    return r;
  }
  bool operator==(const Defaulted&) const = default;
};

// More fields than a word has bits, or exactly as many: f3 may be left out.
template <std::size_t N>
struct Wide {
  std::array<std::uint64_t, N> values{};
  static const Record<Wide>& json_record() {
    static const auto r = [] {
      Record<Wide> record("Wide");
      for (std::size_t i = 0; i < N; ++i) {
        // The two callbacks fill the same slot, one from text and the other from a Value, so both
        // ways of reading can be compared. They capture i by copy because they run after the loop
        // variable is gone. The second argument marks a required field, and f3 alone gets false.
        record.custom(
            "f" + std::to_string(i), i != 3,
            [i](Reader& reader, Wide& w) -> Status {
              QOR_TRY(w.values[i], reader.read_u64());
              return {};
            },
            [i](const Value& v, MemberOrder, Wide& w) -> Status {
              QOR_TRY(w.values[i], unsigned_from(v, UINT64_MAX, "u64"));
              return {};
            });
      }
      return record;
    }();
    return r;
  }
};

// KeysWithEscapesAreReadDecoded searches this string for the exact text "b":{"path" and replaces
// it, so adding blanks there would make the search fail and the replace throw.
const std::string kFactor =
    "{\"target\":\"t\",\"rank\":4,\"alpha\":16,\"sourceDtype\":\"f32\",\"runtimeDtype\":\"f16\","
    "\"normalization\":\"n\",\"a\":{\"path\":\"pa\",\"shape\":[4,8]},\"b\":{\"path\":\"pb\",\"shape\":[8,4]}}";
// Same content as kFactor, but with a as an array and b as an object inside the outer array, so
// both forms are mixed in one input.
const std::string kFactorArray =
    "[\"t\",4,16,\"f32\",\"f16\",\"n\",[\"pa\",[4,8]],{\"path\":\"pb\",\"shape\":[8,4]}]";

// Returns "accepted" on success, so a case that passes unexpectedly shows as a mismatch of
// messages instead of reading an error that is not there.
template <class T>
std::string text_refusal(const std::string& text) {
  auto r = T::json_record().parse(text);
  return r ? std::string("accepted") : test::text_of(r);
}

template <class T>
std::string value_refusal(const std::string& text, MemberOrder order = MemberOrder::sorted) {
  auto v = parse(text);
  // The prefix keeps text that is not valid JSON apart from a refusal by the record, so a
  // malformed case cannot match a record's message.
  if (!v) return "unparsed: " + test::text_of(v);
  auto r = T::json_record().read(*v, order);
  return r ? std::string("accepted") : test::text_of(r);
}

TEST(JsonRecord, ReadsObjectAndArrayFormsAlike) {
  auto object = Factor::json_record().parse(kFactor);
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->rank, 4u);
  EXPECT_EQ(object->alpha, 16.0);  // an integer is accepted for a float
  EXPECT_EQ(object->b.shape, (std::array<std::uint64_t, 2>{8, 4}));
  auto array = Factor::json_record().parse(kFactorArray);
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*object, *array);

  auto v = parse(kFactor);
  ASSERT_TRUE(v);
  auto from_value = Factor::json_record().read(*v);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *object);
}

// Columns count from 1. In {"path":"p","shape":[1]} the bracket closing the short array is
// character 23, and that is the column reported. A refused key is reported at its closing quote, a
// missing field at the closing brace, and a refused number at its last digit, so {"rank":-1} gives
// 10 and not 9.
TEST(JsonRecord, NamesTheBrokenRuleAndItsPositionInText) {
  struct Case {
    std::string (*read)(const std::string&);
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {text_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1]}",
       "invalid length 1, expected an array of length 2 at line 1 column 23"},
      {text_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1,2,3]}", "trailing characters at line 1 column 26"},
      {text_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1,2,]}", "trailing comma at line 1 column 26"},
      {text_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1,2],\"size\":3}",
       "unknown field `size`, expected `path` or `shape` at line 1 column 32"},
      {text_refusal<Tensor>, "{\"path\":\"p\",\"path\":\"q\"}", "duplicate field `path` at line 1 column 18"},
      {text_refusal<Tensor>, "{\"path\":\"p\"}", "missing field `shape` at line 1 column 12"},
      {text_refusal<Tensor>, "{\n  \"path\": \"p\"\n}", "missing field `shape` at line 3 column 1"},
      {text_refusal<Tensor>, "5", "invalid type: integer `5`, expected struct FactorTensor at line 1 column 1"},
      {text_refusal<Tensor>, "\"x\"", "invalid type: string \"x\", expected struct FactorTensor at line 1 column 3"},
      {text_refusal<Tensor>, "null", "invalid type: null, expected struct FactorTensor at line 1 column 4"},
      {text_refusal<Tensor>, "[\"p\"]", "invalid length 1, expected struct FactorTensor with 2 elements at line 1 column 5"},
      {text_refusal<Tensor>, "[\"p\",[1,2],3]", "trailing characters at line 1 column 12"},
      {text_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1,2]} x", "trailing characters at line 1 column 28"},
      {text_refusal<Tensor>, "{\"path\":1}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {text_refusal<Compatible>, "{\"name\":\"x\"}",
       "unknown field `name`, expected one of `id`, `loraContractId`, `graphFingerprint` at line 1 column 7"},
      // The unknown name fails before its malformed value is looked at.
      {text_refusal<Compatible>, "{\"name\": @@@", 
       "unknown field `name`, expected one of `id`, `loraContractId`, `graphFingerprint` at line 1 column 7"},
      {text_refusal<Verify>, "{\"x\":1}", "unknown field `x`, expected `deploymentPath` at line 1 column 4"},
      {text_refusal<Nothing>, "{\"x\":1}", "unknown field `x`, there are no fields at line 1 column 4"},
      {text_refusal<Factor>, "{\"target\":\"t\",\"alpha\":1,\"sourceDtype\":\"s\",\"runtimeDtype\":\"r\",\"normalization\":\"n\",\"a\":[\"p\",[1,1]]}",
       "missing field `rank` at line 1 column 97"},
      {text_refusal<Factor>, "[\"t\",4,16,\"f32\",\"f16\",\"n\",[\"pa\",[4,8]]]",
       "invalid length 7, expected struct FactorRecord with 8 elements at line 1 column 39"},
      {text_refusal<Factor>, "{\"rank\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {text_refusal<Factor>, "{\"rank\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {text_refusal<Factor>, "{\"alpha\":\"1\"}", "invalid type: string \"1\", expected f64 at line 1 column 12"},
      {text_refusal<Factor>, "{\"a\":{\"path\":\"p\",\"shape\":{}}}",
       "invalid type: map, expected an array of length 2 at line 1 column 26"},
      {text_refusal<Platform>, "{\"os\":\"w\",\"deviceFamilies\":\"x\"}",
       "invalid type: string \"x\", expected a sequence at line 1 column 30"},
      {text_refusal<Platform>, "[\"w\",\"a\",\"q\"]", "invalid length 3, expected struct Platform with 5 elements at line 1 column 13"},
      {text_refusal<Platform>, "{\"cpu\":\"a\",\"accelerator\":\"q\",\"deviceFamilies\":[]}", "missing field `os` at line 1 column 49"},
      {text_refusal<Uninstall>, "[\"x\"]", "invalid type: sequence, expected struct Uninstall at line 1 column 1"},
      {text_refusal<Uninstall>, "{\"manifestSha256\":\"x\",\"allowRollbackLoss\":1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// A parsed array has a known length, so a surplus is reported by count here, where reading text
// stops at the surplus element as trailing characters. The number 18446744073709551616 is one more
// than the largest u64, so the parser has already made it a float, and the refusal is about its
// type and not its range.
TEST(JsonRecord, NamesTheBrokenRuleOfAParsedValue) {
  struct Case {
    // A function pointer does not carry the default argument of value_refusal, so the loop below
    // has to pass the order itself.
    std::string (*read)(const std::string&, MemberOrder);
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {value_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1]}", "invalid length 1, expected an array of length 2"},
      {value_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1,2,3]}", "invalid length 3, expected fewer elements in array"},
      {value_refusal<Tensor>, "{\"path\":\"p\",\"shape\":[1,2],\"size\":3}", "unknown field `size`, expected `path` or `shape`"},
      {value_refusal<Tensor>, "[\"p\"]", "invalid length 1, expected struct FactorTensor with 2 elements"},
      {value_refusal<Tensor>, "[\"p\",[1,2],3]", "invalid length 3, expected fewer elements in array"},
      {value_refusal<Tensor>, "[1,[1,2],3]", "invalid type: integer `1`, expected a string"},  // elements first
      {value_refusal<Tensor>, "true", "invalid type: boolean `true`, expected struct FactorTensor"},
      {value_refusal<Factor>, "{\"target\":\"t\"}", "missing field `rank`"},
      {value_refusal<Factor>, "{\"rank\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {value_refusal<Platform>, "{\"zz\":1,\"os\":\"w\",\"cpu\":\"a\",\"accelerator\":\"q\",\"deviceFamilies\":[\"x\"]}", "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text, MemberOrder::sorted), c.message) << c.text;
}

// The length in a short array's message is the index of the first required field that is absent,
// not the number of elements given. For [] that is name at index 1, since version at index 0 may
// be left out; for [2,"n"] it is count at index 3, as note at index 2 may be missing too.
TEST(JsonRecord, ShortArraysNameTheFirstRequiredFieldTheyLack) {
  struct Case {
    std::string text;
    std::string message;  // from a parsed value; text adds the position
    std::string at;
  };
  const Case cases[] = {
      {"[]", "invalid length 1, expected struct Defaulted with 4 elements", " at line 1 column 2"},
      {"[2]", "invalid length 1, expected struct Defaulted with 4 elements", " at line 1 column 3"},
      {"[2,\"n\"]", "invalid length 3, expected struct Defaulted with 4 elements", " at line 1 column 7"},
      {"[2,\"n\",null]", "invalid length 3, expected struct Defaulted with 4 elements", " at line 1 column 12"},
      {"[2,\"n\",null,5,6]", "invalid length 5, expected fewer elements in array", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_refusal<Defaulted>(c.text), c.message) << c.text;
    // An empty position marks the overlong array, which is checked from a Value alone because text
    // words that refusal differently, as the Tensor cases show.
    if (!c.at.empty()) {
      EXPECT_EQ(text_refusal<Defaulted>(c.text), c.message + c.at) << c.text;
    }
  }
  auto full = Defaulted::json_record().parse("[2,\"n\",\"x\",5]");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (Defaulted{2, "n", "x", 5}));
  EXPECT_EQ(*Defaulted::json_record().parse("{\"count\":5,\"name\":\"n\"}"), (Defaulted{1, "n", std::nullopt, 5}));
}

// Which of two unknown names is reported reveals the order of visiting. Text is read from left to
// right and meets zeta first, a sorted read meets alpha first, and a stored read keeps the order
// of the text.
TEST(JsonRecord, ParsedValuesAreReadInKeyOrderUnlessAskedOtherwise) {
  const std::string text = "{\"zeta\":1,\"alpha\":2}";
  EXPECT_EQ(text_refusal<Tensor>(text), "unknown field `zeta`, expected `path` or `shape` at line 1 column 7");
  EXPECT_EQ(value_refusal<Tensor>(text), "unknown field `alpha`, expected `path` or `shape`");
  EXPECT_EQ(value_refusal<Tensor>(text, MemberOrder::stored), "unknown field `zeta`, expected `path` or `shape`");

  // A member list held as read may repeat a key; the record refuses it.
  Object held;
  held.push_back("deploymentPath", "a");
  held.push_back("deploymentPath", "a");
  auto r = Verify::json_record().read(Value(held), MemberOrder::stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `deploymentPath`");
}

TEST(JsonRecord, LeavesOptionalFieldsEmptyAndSkipsUnknownMembers) {
  auto p = Platform::json_record().parse(
      "{\"os\":\"w\",\"extra\":{\"deep\":[1,{\"x\":null}]},\"cpu\":\"a\",\"accelerator\":\"q\","
      "\"deviceFamilies\":[\"s1\",\"s2\"]}");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->families, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(p->qnn_runtime, "");
  auto short_array = Platform::json_record().parse("[\"w\",\"a\",\"q\",[]]");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->qnn_runtime, "");
  // A skipped member must still be well-formed JSON.
  EXPECT_EQ(text_refusal<Platform>("{\"extra\":[1,,2]}"), "expected value at line 1 column 13");

  // Absence keeps what the member initializers set, so flag stays true. Null and absence both
  // leave allow empty, and a reader of the struct cannot tell them apart.
  auto u = Uninstall::json_record().parse("{\"manifestSha256\":\"x\"}");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->allow.has_value());
  EXPECT_TRUE(u->flag);
  auto with_null = Uninstall::json_record().parse("{\"allowRollbackLoss\":null,\"manifestSha256\":\"x\",\"flag\":false}");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->allow.has_value());
  EXPECT_FALSE(with_null->flag);
}

TEST(JsonRecord, KeysWithEscapesAreReadDecoded) {
  auto t = Tensor::json_record().parse("{\"pa\\u0074h\":\"p\",\"\\u0073hape\":[1,2]}");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, (Tensor{"p", {1, 2}}));
  EXPECT_EQ(text_refusal<Tensor>("{\"pa\\u0074h\":\"p\",\"path\":\"q\"}"), "duplicate field `path` at line 1 column 23");
  EXPECT_EQ(text_refusal<Tensor>("{\"s\\u00e9\":1}"),
            "unknown field `s\xC3\xA9`, expected `path` or `shape` at line 1 column 10");
  // An inner record's keys with escapes leave the outer one's reading intact.
  std::string nested = kFactor;
  const std::string plain = "\"b\":{\"path\"";
  nested.replace(nested.find(plain), plain.size(), "\"\\u0062\":{\"\\u0070ath\"");
  auto f = Factor::json_record().parse(nested);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(*f, *Factor::json_record().parse(kFactor));
  // Skipped members check escapes in their keys and strings alike.
  auto p = Platform::json_record().parse(
      "{\"\\u007a\":{\"k\\n\":[\"v\\t\\u00e9\"]},\"os\":\"w\",\"cpu\":\"a\",\"accelerator\":\"q\",\"deviceFamilies\":[]}");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->os, "w");
  EXPECT_EQ(text_refusal<Platform>("{\"z\":{\"k\\q\":1}}"), "invalid escape at line 1 column 10");
  // D800 is the first half of a surrogate pair and needs a second escape after it; the closing
  // quote at column 14 stands there instead.
  EXPECT_EQ(text_refusal<Platform>("{\"z\":[\"\\uD800\"]}"), "unexpected end of hex escape at line 1 column 14");
}

// Writes the members from f(N-1) down to f0 without the optional f3, and gives field i the value i
// * 10, so a value landing in the wrong slot shows. N must be above 4, because the missing-field
// part relies on the last field being a required one.
template <std::size_t N>
void check_wide_record() {
  using W = Wide<N>;
  std::string all = "{";
  for (std::size_t i = N; i-- > 0;) {  // reversed: no member where the next is looked for first
    if (i == 3) continue;
    all += "\"f" + std::to_string(i) + "\":" + std::to_string(i * 10) + (i ? "," : "");
  }
  all += "}";
  auto w = W::json_record().parse(all);
  ASSERT_TRUE(w) << w.error().message;
  for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(w->values[i], i == 3 ? 0 : i * 10) << i;
  auto from_value = W::json_record().read(*parse(all), MemberOrder::stored);
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(from_value->values, w->values);

  // With the order reversed, the last field is the first member: for N = 70 this is "f69":690 and
  // its comma. Cutting it out leaves one required field missing, which is reported at the closing
  // brace, so the column equals the length of the text.
  const std::string last = "\"f" + std::to_string(N - 1) + "\":" + std::to_string((N - 1) * 10) + ",";
  const std::string lacking = "{" + all.substr(1 + last.size());
  EXPECT_EQ(text_refusal<W>(lacking),
            "missing field `f" + std::to_string(N - 1) + "` at line 1 column " + std::to_string(lacking.size()));
  EXPECT_EQ(value_refusal<W>(lacking), "missing field `f" + std::to_string(N - 1) + "`");
  // The search starts at index 5 to get past the f2 put in at index 1, so it finds the original
  // one. The match begins at the opening quote; adding 3 reaches the closing quote, and 1 more
  // turns the index into a column.
  const std::string twice = "{\"f2\":1," + all.substr(1);
  EXPECT_EQ(text_refusal<W>(twice),
            "duplicate field `f2` at line 1 column " + std::to_string(twice.find("\"f2\":", 5) + 4));
}

TEST(JsonRecord, RecordsOfManyFieldsTrackEveryOne) {
  check_wide_record<64>();
  check_wide_record<70>();
}

TEST(JsonRecord, ReadsListsOfRecordsAndNamesTheElementThatFails) {
  using Factors = Codec<std::vector<Factor>>;
  auto empty = parse("[]");
  ASSERT_TRUE(Factors::from_value(*empty, MemberOrder::sorted));
  EXPECT_TRUE(Factors::from_value(*empty, MemberOrder::sorted)->empty());
  auto map = parse("{}");
  EXPECT_EQ(Factors::from_value(*map, MemberOrder::sorted).error().message, "invalid type: map, expected a sequence");
  auto two = parse("[" + kFactor + "," + kFactorArray + "]");
  auto list = Factors::from_value(*two, MemberOrder::sorted);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  // The message holds no index, so the column is what points to the element. The opening bracket,
  // the comma and {"target": take 12 characters besides kFactor, which puts the offending 1 at
  // kFactor.size() + 13.
  const std::string text = "[" + kFactor + ",{\"target\":1}]";
  Reader r(text);
  auto bad = Factors::read(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string at line 1 column " +
                                     std::to_string(kFactor.size() + 13));
}

}  // namespace
}  // namespace qor::json
