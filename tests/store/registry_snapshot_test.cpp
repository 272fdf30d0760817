// Registry snapshots: the one canonical byte form, the decoder that accepts nothing else, the
// structural and semantic rules, and generation numbering.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "registry_fixture.hpp"
#include "store/registry_snapshot.hpp"

namespace qor::store {
namespace {

using test::digest;

// Fills in a valid format, version and target, and checks or sorts nothing, so tests can also
// build snapshots that break a rule.
Snapshot snapshot_of(std::uint64_t generation, std::vector<SelectionRecord> selections) {
  return {"qorruntime-registry", 1, generation, {"windows", "arm64", "snapdragon-x2"}, std::move(selections)};
}

// Spelled out by hand, so the encoder is compared with fixed bytes and not with its own output.
// Key order and the lack of spaces are part of the form.
std::string canonical_bytes() {
  return "{\"format\":\"qorruntime-registry\",\"formatVersion\":1,\"generation\":2,\"target\":{\"os\":\"windows\","
         "\"cpu\":\"arm64\",\"deviceFamily\":\"snapdragon-x2\"},\"selections\":[{\"capabilityId\":\"qor-sdxl-"
         "snapdragon\",\"capabilityVersion\":\"1\",\"runtimeManifestSha256\":\"" +
         digest('a') + "\"}]}";
}

// Changes the first match only. The text must contain it: otherwise find gives npos and replace
// throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(RegistrySnapshot, EncodesOneCompactLineAndDecodesItBack) {
  Snapshot snapshot = snapshot_of(2, {{"qor-sdxl-snapdragon", "1", digest('a')}});
  auto bytes = encode_registry_snapshot(snapshot);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, canonical_bytes());
  auto decoded = decode_registry_snapshot(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, snapshot);
}

TEST(RegistrySnapshot, EmptySelectionListIsAnEmptyArray) {
  Snapshot snapshot = snapshot_of(1, {});
  auto bytes = encode_registry_snapshot(snapshot);
  ASSERT_TRUE(bytes);
  // The key stays even when the list is empty; the decoder refuses a snapshot without it.
  EXPECT_TRUE(bytes->ends_with(",\"selections\":[]}"));
  EXPECT_EQ(*decode_registry_snapshot(*bytes), snapshot);
}

TEST(RegistrySnapshot, SelectionCountAndEncodedSizeAreBounded) {
  std::vector<SelectionRecord> many;
  // Starting at 100000 keeps the numbers at six digits, so the IDs run in byte order from
  // cap-100000 to cap-104095.
  for (int i = 0; i < 4096; ++i) many.push_back({"cap-" + std::to_string(100000 + i), "1", digest('b')});
  EXPECT_TRUE(encode_registry_snapshot(snapshot_of(1, many)));
  // Sorts after the others, so the count of 4097 is the one rule broken.
  many.push_back({"cap-999999", "1", digest('b')});
  EXPECT_EQ(encode_registry_snapshot(snapshot_of(1, many)).error().message, "registry selection count exceeds 4096");

  // 4096 selections with the longest identifiers do not fit in 1048576 bytes.
  std::vector<SelectionRecord> long_ids;
  // Seven digits and 121 letters make 128 characters. With the 64-digit digest, the one-digit
  // version and the JSON around them, a record takes 262 bytes plus a comma; 4096 of them come to
  // about 1077000 bytes, over the limit although the count is allowed.
  for (int i = 0; i < 4096; ++i) long_ids.push_back({std::to_string(1000000 + i) + std::string(121, 'x'), "1", digest('b')});
  EXPECT_EQ(encode_registry_snapshot(snapshot_of(1, long_ids)).error().message,
            "registry snapshot exceeds 1048576 bytes");
}

struct DecodeCase {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits or
  // underscores.
  std::string name;
  std::string bytes;
  std::string expected;  // the whole text, or the lead of it when it ends with ": "
};

class RegistrySnapshotDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(RegistrySnapshotDecode, RefusesWithItsRule) {
  auto decoded = decode_registry_snapshot(GetParam().bytes);
  ASSERT_FALSE(decoded);
  const std::string& expected = GetParam().expected;
  // A trailing ": " marks messages that go on with the parser's own detail. That wording is not
  // pinned down, but the size check makes sure some detail follows.
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(decoded.error().message.starts_with(expected)) << decoded.error().message;
    EXPECT_GT(decoded.error().message.size(), expected.size());
  } else {
    EXPECT_EQ(decoded.error().message, expected);
  }
}

// Cases that start from the good bytes change one thing, so the message can be tied to that
// change. Padding with spaces to exactly 1048576 bytes passes the length check and fails later as
// not canonical; one byte more fails on length.
std::vector<DecodeCase> decode_cases() {
  const std::string good = canonical_bytes();
  // Must match the target in canonical_bytes() byte for byte, or replaced() throws.
  const std::string target = "{\"os\":\"windows\",\"cpu\":\"arm64\",\"deviceFamily\":\"snapdragon-x2\"}";
  return {
      {"EmptyInput", "", "registry snapshot has an invalid byte length"},
      {"OneByteOverTheBound", std::string(1048577, ' '), "registry snapshot has an invalid byte length"},
      {"ExactlyTheBoundIsParsed", good + std::string(1048576 - good.size(), ' '),
       "registry snapshot is not canonical JSON"},
      {"GenerationZero", replaced(good, "\"generation\":2", "\"generation\":0"),
       "unsupported registry format, version, or generation"},
      {"FormatVersionTwo", replaced(good, "\"formatVersion\":1", "\"formatVersion\":2"),
       "unsupported registry format, version, or generation"},
      {"TrailingNewline", good + "\n", "registry snapshot is not canonical JSON"},
      {"SpaceAfterColon", replaced(good, "\"generation\":2", "\"generation\": 2"),
       "registry snapshot is not canonical JSON"},
      {"TargetKeysInAnotherOrder",
       replaced(good, target, "{\"cpu\":\"arm64\",\"os\":\"windows\",\"deviceFamily\":\"snapdragon-x2\"}"),
       "registry snapshot is not canonical JSON"},
      {"EscapedCharacter", replaced(good, "\"windows\"", "\"w\\u0069ndows\""), "registry snapshot is not canonical JSON"},
      {"ArrayInPlaceOfTheTarget", replaced(good, target, "[\"windows\",\"arm64\",\"snapdragon-x2\"]"),
       "registry snapshot is not canonical JSON"},
      {"SixthTopLevelKey", replaced(good, "{\"format\"", "{\"extra\":1,\"format\""), "invalid registry JSON: "},
      {"MissingSelections", replaced(good, good.substr(good.find(",\"selections\"")), "}"), "invalid registry JSON: "},
      {"NegativeGeneration", replaced(good, "\"generation\":2", "\"generation\":-2"), "invalid registry JSON: "},
      {"FormatVersionBeyond32Bits", replaced(good, "\"formatVersion\":1", "\"formatVersion\":4294967297"),
       "invalid registry JSON: "},
      {"UpperCaseDigest", replaced(good, digest('a'), "A" + digest('a').substr(1)), "invalid registry manifest SHA-256"},
      {"UpperCaseCapabilityId", replaced(good, "qor-sdxl-snapdragon", "Qor-sdxl-snapdragon"),
       "invalid registry capability ID: Qor-sdxl-snapdragon"},
      {"TargetWithUpperCase", replaced(good, "\"arm64\"", "\"ARM64\""), "invalid registry target CPU: ARM64"},
  };
}

// Names each test after its case, so a failure shows the rule and not an index.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrySnapshotDecode, testing::ValuesIn(decode_cases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(RegistrySnapshot, SelectionOrderIsByteWiseOnIdThenVersion) {
  const std::string sha = digest('c');
  // Runs the structural check alone, without encoding, so the order rule is seen directly.
  auto order_of = [&](std::vector<SelectionRecord> selections) {
    auto checked = validate_snapshot_structure(snapshot_of(3, std::move(selections)));
    return checked ? std::string("ok") : checked.error().message;
  };
  const std::string refused = "registry selections are not in canonical order";
  // Versions compare as text, not as numbers: "10" comes before "2" because '1' is less than '2'.
  EXPECT_EQ(order_of({{"a", "2", sha}, {"a", "10", sha}}), refused);
  EXPECT_EQ(order_of({{"a", "10", sha}, {"a", "2", sha}}), "ok");
  // The ID decides first and a prefix sorts before the longer ID, so a@9 belongs before ab@1
  // whatever the versions are.
  EXPECT_EQ(order_of({{"ab", "1", sha}, {"a", "9", sha}}), refused);
  EXPECT_EQ(order_of({{"a", "9", sha}, {"ab", "1", sha}}), "ok");
  // The order is strict, so an equal neighbour is refused too. This is also what rules out
  // selecting one capability twice.
  EXPECT_EQ(order_of({{"a", "1", sha}, {"a", "1", sha}}), refused);
  // A field is judged before the element's place.
  EXPECT_EQ(order_of({{"b", "1", sha}, {"a", "1", "bad"}}), "invalid registry manifest SHA-256");
  // Versions may hold capitals, '+' and '_', while a capability ID with a capital is refused.
  EXPECT_EQ(order_of({{"a", "1.0+Build_7.x", sha}}), "ok");
  EXPECT_EQ(order_of({{"a", "1 0", sha}}), "invalid registry capability version: 1 0");
}

TEST(RegistrySnapshot, SemanticValidationGivesTheSelectionMap) {
  const HostIdentityRecord target{"windows", "arm64", "snapdragon-x2"};
  EXPECT_TRUE(validate_registry_snapshot(synthetic_empty_snapshot(target))->empty());

  Snapshot generation_zero = synthetic_empty_snapshot(target);
  // Generation 0 must stay empty; one selection makes it invalid, even a well-formed one.
  generation_zero.selections.push_back({"a", "1", digest('d')});
  EXPECT_EQ(validate_registry_snapshot(generation_zero).error().message, "invalid synthetic empty registry snapshot");
  // Being empty does not excuse the target, whose fields are still checked.
  EXPECT_EQ(validate_registry_snapshot(synthetic_empty_snapshot({"windows", "arm64", "Bad"})).error().message,
            "invalid registry target device family: Bad");

  auto map = validate_registry_snapshot(snapshot_of(4, {{"a", "1", digest('d')}, {"a", "2", digest('e')}}));
  ASSERT_TRUE(map);
  // Two versions of one ID are two separate keys, each with its own runtime.
  EXPECT_EQ(*map, test::selections({{{"a", "1"}, digest('d')}, {{"a", "2"}, digest('e')}}));
  // Building from the map gives the same snapshot back, so validating and building are inverses
  // for a valid snapshot.
  EXPECT_EQ(build_registry_snapshot(4, target, *map), snapshot_of(4, {{"a", "1", digest('d')}, {"a", "2", digest('e')}}));
}

TEST(RegistrySnapshot, GenerationsCountUpToTheLargest64BitValue) {
  // The first commit gets 1, as 0 is kept for the registry without commits.
  EXPECT_EQ(*next_registry_generation(0), 1u);
  // Unsigned addition would wrap to 0 and look like an empty registry, so the largest value is
  // refused instead.
  EXPECT_EQ(next_registry_generation(std::numeric_limits<std::uint64_t>::max()).error().message,
            "registry generation overflow");
}

}  // namespace
}  // namespace qor::store
