// What a converter's standard output is taken to say: its progress lines, the result line, and
// the result record checked against the source and the target.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/conversion/lora_converter_output.hpp"
#include "support/error_text.hpp"

namespace qor::formats {
namespace {

using test::text_of;

constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// One text covers every fact that differs and does not say which, so a case should change a single
// member to show what it tests.
constexpr const char* kMismatch = "The trusted LoRA converter result does not match the selected source.";
// For text that is not acceptable JSON. Sound JSON of the wrong shape, such as [1], gives
// kMismatch instead.
constexpr const char* kInvalidRecord = "The trusted LoRA converter returned an invalid result record.";

struct ProgressCase {
  std::string name;
  std::string line;
  // std::nullopt means that the line is not taken as progress at all.
  std::optional<ConverterProgress> expected;  // with N = 144
};

class ConverterOutputProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(ConverterOutputProgress, OnlyAnExactProgressLineCounts) {
  // 144 is the count the caller expects, so a line has to repeat it as its total and cannot set a
  // total of its own.
  EXPECT_EQ(parse_converter_progress(GetParam().line, 144), GetParam().expected);
}

// Adds the prefix and the braces, so the argument is the bare member list; that lets a case put
// further members in front.
std::string progress(const std::string& members) { return "QOR_LORA_CONVERSION_PROGRESS={" + members + "}"; }

const std::string kGood = R"("schemaVersion":1,"stage":"convert-factors","completed":7,"total":144)";

// 144 of 144 is accepted while 0 and 145 are not, so `completed` runs from 1 to the total. 7.0 and
// 1.44e2 are whole in value but are refused for how they are written. Spaces and line ends may
// follow the object, but nothing may precede the prefix. The broken case keeps 40 characters: the
// 29 of the prefix and then only {"schemaVer of the object.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterOutputProgress,
    testing::Values(
        ProgressCase{"Plain", progress(kGood), ConverterProgress{7, 144}},
        ProgressCase{"EndedByCrLfAndMore", progress(kGood) + "\r\n\r\n", ConverterProgress{7, 144}},
        ProgressCase{"WithOtherMembersAndSpaces", "QOR_LORA_CONVERSION_PROGRESS= { \"note\":[1]," + kGood + "} ",
                     ConverterProgress{7, 144}},
        ProgressCase{"LastOfAll", progress(R"("schemaVersion":1,"stage":"convert-factors","completed":144,"total":144)"),
                     ConverterProgress{144, 144}},
        ProgressCase{"SpaceBeforeThePrefix", " " + progress(kGood), std::nullopt},
        ProgressCase{"CompletedZero", progress(R"("schemaVersion":1,"stage":"convert-factors","completed":0,"total":144)"),
                     std::nullopt},
        ProgressCase{"CompletedAboveTotal",
                     progress(R"("schemaVersion":1,"stage":"convert-factors","completed":145,"total":144)"), std::nullopt},
        ProgressCase{"TotalOtherThanN",
                     progress(R"("schemaVersion":1,"stage":"convert-factors","completed":7,"total":210)"), std::nullopt},
        ProgressCase{"AnotherStage", progress(R"("schemaVersion":1,"stage":"verify-factors","completed":7,"total":144)"),
                     std::nullopt},
        ProgressCase{"SchemaVersion2", progress(R"("schemaVersion":2,"stage":"convert-factors","completed":7,"total":144)"),
                     std::nullopt},
        ProgressCase{"CompletedWithAFraction",
                     progress(R"("schemaVersion":1,"stage":"convert-factors","completed":7.0,"total":144)"), std::nullopt},
        ProgressCase{"TotalWithAnExponent",
                     progress(R"("schemaVersion":1,"stage":"convert-factors","completed":7,"total":1.44e2)"), std::nullopt},
        ProgressCase{"NotAnObject", "QOR_LORA_CONVERSION_PROGRESS=[7,144]", std::nullopt},
        ProgressCase{"BrokenJson", progress(kGood).substr(0, 40), std::nullopt},
        ProgressCase{"TrailingText", progress(kGood) + " done", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ConverterOutputResultLine, TheFirstPrefixedLineWinsAndEmptyLinesAreSkipped) {
  // The carriage return is cut off along with the newline, and the second result line is ignored.
  EXPECT_EQ(find_conversion_result_line("log\n\r\nQOR_LORA_CONVERSION_RESULT={\"a\":1}\r\nQOR_LORA_CONVERSION_RESULT=2\n"),
            "{\"a\":1}");
  // A last line without a newline still counts, and the text after the prefix is returned without
  // being parsed.
  EXPECT_EQ(find_conversion_result_line("QOR_LORA_CONVERSION_RESULT=last"), "last");
  // Neither line counts: the first starts with a space, the second lacks the equals sign.
  EXPECT_EQ(find_conversion_result_line(" QOR_LORA_CONVERSION_RESULT=1\nQOR_LORA_CONVERSION_RESULT"), std::nullopt);
  EXPECT_EQ(find_conversion_result_line(""), std::nullopt);
}

// A record that matches kExpected, with one member replaced (or removed when the value is empty).
std::string record(const std::string& member = "", const std::string& value = "") {
  // Values are raw JSON text, so strings carry their own quotes and a case can change a member's
  // type as well as its value. 288 tensors are two for each of the 144 factors.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"schemaVersion", "1"},
      {"status", "\"converted\""},
      {"modelFamily", "\"flux2-klein-9b\""},
      {"contractId", "\"flux2-klein-9b-factor-input-rank16-v1\""},
      {"rankClass", "16"},
      {"sourceSha256", std::string("\"") + kSha + "\""},
      {"sourceBytes", "1000"},
      {"factorCount", "144"},
      {"tensorCount", "288"},
      {"qualification", "\"verified\""},
      {"factorRoot", "\"/staging/x-0123/factors\""},
      {"factors", "[]"},
  };
  std::string text = "{";
  for (const auto& [key, text_value] : members) {
    // With the default arguments no key equals the empty name, so every member keeps its value. A
    // misspelt name would also change nothing, without any error.
    const std::string& v = key == member ? value : text_value;
    if (v.empty()) continue;
    // A comma is needed only once something follows the opening brace, so leaving out the first
    // member gives no stray comma.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + v;
  }
  return text + "}";
}

// Must agree with the defaults in record(). There is no tensor count here; the reader has to
// derive it from the last number, the factor count.
const ConverterExpectations kExpected{"flux2-klein-9b", "flux2-klein-9b-factor-input-rank16-v1", 16, kSha, 1000, 144};

struct ResultCase {
  std::string name;
  std::string output;
  std::string expected;  // "ok" or the refusal
};

class ConverterOutputResult : public testing::TestWithParam<ResultCase> {};

TEST_P(ConverterOutputResult, TheRecordMustRepeatEveryKnownFact) {
  EXPECT_EQ(text_of(read_converter_result(GetParam().output, kExpected)), GetParam().expected);
}

std::string result_line(const std::string& text) { return "QOR_LORA_CONVERSION_RESULT=" + text + "\n"; }

// The bytes C3 28 are not valid UTF-8, and they spoil the output although a good result line
// follows, so the whole output is checked and not just that line. The repeated member has the same
// value both times and is refused even so. A missing or null factorRoot has a text of its own,
// apart from the mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterOutputResult,
    testing::Values(
        ResultCase{"Matching", "converting\n" + result_line(" " + record() + " "), "ok"},
        ResultCase{"NoResultLine", "QOR_LORA_CONVERSION_PROGRESS={}\n",
                   "The trusted LoRA converter did not return a result record."},
        ResultCase{"InvalidUtf8BeforeAValidResult", "\xC3\x28\n" + result_line(record()),
                   "The trusted LoRA converter returned invalid text."},
        ResultCase{"FirstOfTwoIsUsedEvenWhenOnlyTheSecondMatches",
                   result_line(record("rankClass", "32")) + result_line(record()), kMismatch},
        ResultCase{"TextAfterTheJson", result_line(record() + " ok"), kInvalidRecord},
        ResultCase{"RepeatedMember", result_line("{\"schemaVersion\":1," + record().substr(1)), kInvalidRecord},
        ResultCase{"NotAnObject", result_line("[1]"), kMismatch},
        ResultCase{"SchemaVersionAsFloat", result_line(record("schemaVersion", "1.0")), kMismatch},
        ResultCase{"RankClassAsString", result_line(record("rankClass", "\"16\"")), kMismatch},
        ResultCase{"TensorCountEqualToN", result_line(record("tensorCount", "144")), kMismatch},
        ResultCase{"StatusInOtherCase", result_line(record("status", "\"Converted\"")), kMismatch},
        ResultCase{"AnotherSourceDigest", result_line(record("sourceSha256", "\"" + std::string(64, 'f') + "\"")),
                   kMismatch},
        ResultCase{"AnotherSourceSize", result_line(record("sourceBytes", "999")), kMismatch},
        ResultCase{"QualificationMissing", result_line(record("qualification", "")), kMismatch},
        ResultCase{"FactorRootMissing", result_line(record("factorRoot", "")),
                   "The trusted converter omitted its factor directory."},
        ResultCase{"FactorRootNotAString", result_line(record("factorRoot", "null")),
                   "The trusted converter omitted its factor directory."}),
    [](const auto& info) { return info.param.name; });

TEST(ConverterOutputResult, KeepsTheRecordAndItsFactorRoot) {
  auto read = read_converter_result(result_line(record()), kExpected);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->factor_root, "/staging/x-0123/factors");
  // Must be an ASSERT: the next line dereferences the pointer.
  ASSERT_NE(read->record.find("factors"), nullptr);
  EXPECT_TRUE(read->record.find("factors")->is_array());
}

TEST(ConverterOutputResult, AFactorCountNearTheTopOfTheRangeCannotWrapRound) {
  ConverterExpectations huge = kExpected;
  // Twice this is 2^64 + 2, which leaves 2 in 64 bits, so a plain doubling would accept a tensor
  // count of 2.
  huge.factor_count = (std::uint64_t{1} << 63) + 1;  // twice it wraps round to 2
  const std::string text = result_line(record("factorCount", std::to_string(huge.factor_count)));
  std::string wrapped = text;
  // record() can replace only one member, so the second is changed in the text; 17 is the length
  // of "tensorCount":288 with its quotes. Everything else agrees with `huge`, so the tensor count
  // alone decides.
  wrapped.replace(wrapped.find("\"tensorCount\":288"), 17, "\"tensorCount\":2");
  EXPECT_EQ(text_of(read_converter_result(wrapped, huge)), kMismatch);
}

}  // namespace
}  // namespace qor::formats
