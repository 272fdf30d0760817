// The inspection of a .safetensors LoRA source: which files are read at all, each header fault with
// its text (the first member in name order deciding), the counts, metadata and trigger words it
// reports, and the converter family it recognises.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/conversion/lora_safetensors.hpp"
#include "formats/conversion/lora_source_metadata.hpp"
#include "lora/safetensors_writer.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using devkit::SafetensorsHeader;
using formats::inspect_safetensors_lora;
using formats::SafetensorsInspection;

// Shared by several refusals: a wrong kind of file, a wrong suffix and a file too short to hold a
// header all give this text.
constexpr std::string_view kNotRegular = "Select one regular .safetensors LoRA source file.";

fs::path write_source(const TempDir& dir, const SafetensorsHeader& header, std::string_view name = "lora.safetensors") {
  const fs::path path = dir / name;
  auto written = devkit::write_safetensors(path, header);
  EXPECT_TRUE(written) << written.error().message;
  return path;
}

// One down and one up factor of rank 4 for the base name.
SafetensorsHeader& add_pair(SafetensorsHeader& h, const std::string& base, std::string_view down = ".lora_down.weight",
                            std::string_view up = ".lora_up.weight") {
  // Both names start with the same base, which is how the two factors are matched. The rank 4
  // stands first in the down shape and last in the up shape.
  h.add(base + std::string(down), "F16", {4, 8});
  h.add(base + std::string(up), "F16", {8, 4});
  return h;
}

SafetensorsHeader pair_header() {
  SafetensorsHeader h;
  return add_pair(h, "x");
}

// The temporary directory belongs to this call. Tests that still need the file afterwards, for its
// size or digest, write it themselves.
Result<SafetensorsInspection> inspect_header(const SafetensorsHeader& header) {
  TempDir dir;
  return inspect_safetensors_lora(write_source(dir, header));
}

struct HeaderCase {
  std::string name;
  // A function and not a header, so each one is built when its test runs. The chained calls return
  // references to a temporary, but the lambdas' deduced return type makes a copy before that
  // temporary ends.
  std::function<SafetensorsHeader()> header;
  std::string expected;  // "ok" when the inspection succeeds
};

class SafetensorsInspectionHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(SafetensorsInspectionHeader, GivesItsText) {
  EXPECT_EQ(text_of(inspect_header(GetParam().header())), GetParam().expected);
}

std::vector<HeaderCase> header_cases() {
  using H = SafetensorsHeader;
  const std::string bad_name = "The selected safetensors contains an invalid tensor name.";
  const std::string bad_dtype = "The selected LoRA contains an unsupported factor dtype.";
  // Given for a factor dimension of 0 or above 262144; the limit itself is accepted.
  const std::string bad_shape = "The selected LoRA contains an invalid factor shape.";
  // An alpha holds one number, so its shape is either empty or {1}. {1, 1} also has one element
  // but is refused. A bare ".alpha" has no base name before the suffix and gets this text too, not
  // the one about a missing factor pair.
  const std::string bad_alpha = "The selected LoRA contains an invalid alpha tensor.";
  // A range must be exactly as long as shape and dtype require. An F16 matrix of {2, 2} needs 2 *
  // 2 * 2 = 8 bytes, so 0 to 6 is refused. An F32 alpha with an empty shape is one element of 4
  // bytes, so 0 to 2 is refused.
  const std::string mismatch = "The selected safetensors tensor offsets do not match its shape.";
  // Rows use add_at where the byte range itself is under test. Ranges may touch or leave gaps, but
  // 0 to 4 and 2 to 6 share two bytes and are refused.
  return {
      {"OnlyMetadataIsInspected", [] { return H().metadata("name", "x"); }, "ok"},
      {"NameOf1024BytesIsAccepted", [] { return H().add(std::string(1024, 'n'), "F16", {1, 1}); }, "ok"},
      {"NameOf1025BytesIsRefused", [] { return H().add(std::string(1025, 'n'), "F16", {1, 1}); }, bad_name},
      {"EmptyNameIsRefused", [] { return H().add("", "F16", {1, 1}); }, bad_name},
      {"NameWithNextLineIsRefused", [] { return H().add("a\u0085b", "F16", {1, 1}); }, bad_name},
      {"UnknownDtypeIsRefused", [] { return H().add("w", "I8", {1, 1}); }, bad_dtype},
      {"DtypeIsCaseSensitive", [] { return H().add("w", "f16", {1, 1}); }, bad_dtype},
      {"DimensionOf262144IsAccepted", [] { return H().add("w", "F16", {262144, 1}); }, "ok"},
      {"DimensionOf262145IsRefused", [] { return H().add("w", "F16", {262145, 1}); }, bad_shape},
      {"DimensionOfZeroIsRefused", [] { return H().add_at("w", "F16", {0, 1}, 0, 2); }, bad_shape},
      {"AlphaAloneIsRefused", [] { return H().add(".alpha", "F32", {}); }, bad_alpha},
      {"AlphaOfShapeOneOneIsRefused", [] { return add_pair(H().add("x.alpha", "F32", {1, 1}), "x"); }, bad_alpha},
      {"AlphaOfShapeTwoIsRefused", [] { return add_pair(H().add("x.alpha", "F32", {2}), "x"); }, bad_alpha},
      {"AlphaOfShapeNoneIsAccepted", [] { return add_pair(H().add("x.alpha", "F32", {}), "x"); }, "ok"},
      {"AlphaOfShapeOneIsAccepted", [] { return add_pair(H().add("x.alpha", "BF16", {1}), "x"); }, "ok"},
      {"F32AlphaMustCoverFourBytes", [] { return add_pair(H().add_at("x.alpha", "F32", {}, 0, 2), "x"); }, mismatch},
      {"FactorOfOneDimensionIsRefused", [] { return H().add("w", "F16", {4}); },
       "The selected LoRA contains a non-matrix factor."},
      {"ZeroByteRangeIsRefused", [] { return H().add_at("w", "F16", {1, 1}, 2, 2).add("v", "F16", {2, 1}); }, mismatch},
      {"RangeOfTheWrongLengthIsRefused", [] { return H().add_at("w", "F16", {2, 2}, 0, 6); }, mismatch},
      {"TouchingRangesAreAccepted", [] { return H().add_at("a", "F16", {1, 1}, 0, 2).add_at("b", "F16", {1, 1}, 2, 4); },
       "ok"},
      {"GapsBetweenRangesAreAccepted", [] { return H().add_at("a", "F16", {1, 1}, 0, 2).add_at("b", "F16", {1, 1}, 4, 6); },
       "ok"},
      {"OverlappingRangesAreRefused",
       [] { return H().add_at("a", "F16", {2, 1}, 0, 4).add_at("b", "F16", {2, 1}, 2, 6); },
       "The selected safetensors tensor ranges overlap."},
      {"AlphaWithoutFactorsIsRefused", [] { return add_pair(H().add("y.alpha", "F32", {}), "x"); },
       "The selected LoRA contains an alpha tensor without a factor pair."},
      // "a" fails on its shape before "b" on its dtype, whatever the header's order.
      {"FirstMemberInNameOrderDecides", [] { return H().add("b", "I8", {1, 1}).add("a", "F16", {262145, 1}); },
       bad_shape},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetensorsInspectionHeader, testing::ValuesIn(header_cases()),
                         [](const auto& info) { return info.param.name; });

// Header texts the builder would not write, each with a data region of 64 bytes.
struct RawCase {
  std::string name;
  std::string header;
  std::string expected;
};

class SafetensorsInspectionRawHeader : public testing::TestWithParam<RawCase> {};

TEST_P(SafetensorsInspectionRawHeader, GivesItsText) {
  TempDir dir;
  // The 64 data bytes are more than the small tensors use, and they put a range of 64 to 66 just
  // past the end.
  ASSERT_TRUE(devkit::write_safetensors(dir / "raw.safetensors", GetParam().header, 64));
  EXPECT_EQ(text_of(inspect_safetensors_lora(dir / "raw.safetensors")), GetParam().expected);
}

// For n = 2 this gives {"m0":1,"m1":1}. The values are numbers and not tensor records, so the
// inventory error shows that members are counted before their records are judged.
std::string many_members(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
  return out + "}";
}

std::vector<RawCase> raw_cases() {
  const std::string not_json = "The selected safetensors header is not valid JSON.";
  const std::string record = "The selected safetensors tensor record is invalid.";
  const std::string shape = "The selected LoRA contains an invalid factor shape.";
  // Exactly two integers are required. 2.0 is refused although it is a whole number, as 1.0 is for
  // a dimension.
  const std::string offsets = "The selected safetensors offsets are invalid.";
  const std::string inventory = "The selected safetensors tensor inventory is out of range.";
  // Has no outer braces, so a row can repeat it or put text after the object. One F16 element
  // takes 2 bytes, which matches the range 0 to 2.
  const std::string tensor = R"("w":{"dtype":"F16","shape":[1,1],"data_offsets":[0,2]})";
  // The outer object counts as one level of nesting: 127 brackets inside it make 128 and are
  // accepted, 128 make 129 and are refused. An empty object is out of range, yet the builder table
  // accepts a header holding nothing but metadata, so the metadata member counts towards the
  // inventory.
  return {
      {"RepeatedMemberIsNotJson", "{" + tensor + "," + tensor + "}", not_json},
      {"TrailingTextIsNotJson", "{" + tensor + "} x", not_json},
      // Also: the data region runs on after the tensor's two bytes.
      {"TrailingSpacesAreAccepted", "{" + tensor + "}   ", "ok"},
      {"NestingBeyond128IsNotJson", R"({"__metadata__":)" + std::string(128, '[') + std::string(128, ']') + "}",
       not_json},
      {"NestingOf128IsAccepted", R"({"__metadata__":)" + std::string(127, '[') + std::string(127, ']') + "}", "ok"},
      {"ArrayIsNotAnObject", "[]", "The selected safetensors header must be an object."},
      {"EmptyObjectIsOutOfRange", "{}", inventory},
      {"MembersBeyond8193AreOutOfRange", many_members(8194), inventory},
      {"TensorThatIsNoObjectIsRefused", R"({"w":[1]})", record},
      {"MissingDtypeIsRefused", R"({"w":{"shape":[1,1],"data_offsets":[0,2]}})",
       "The selected LoRA contains an unsupported factor dtype."},
      {"FractionalDimensionIsRefused", R"({"w":{"dtype":"F16","shape":[1.0,1],"data_offsets":[0,2]}})", shape},
      {"NegativeDimensionIsRefused", R"({"w":{"dtype":"F16","shape":[-1,1],"data_offsets":[0,2]}})", shape},
      {"MissingShapeIsRefused", R"({"w":{"dtype":"F16","data_offsets":[0,2]}})", shape},
      {"ThreeOffsetsAreRefused", R"({"w":{"dtype":"F16","shape":[1,1],"data_offsets":[0,2,4]}})", offsets},
      {"FractionalOffsetIsRefused", R"({"w":{"dtype":"F16","shape":[1,1],"data_offsets":[0,2.0]}})", offsets},
      {"RangeBeyondTheDataIsRefused", R"({"w":{"dtype":"F16","shape":[1,1],"data_offsets":[64,66]}})",
       "The selected safetensors tensor offsets do not match its shape."},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetensorsInspectionRawHeader, testing::ValuesIn(raw_cases()),
                         [](const auto& info) { return info.param.name; });

// What stands at the path, and the bytes of a file there.
TEST(SafetensorsInspection, RefusesWhatIsNotOneRegularSourceFileBeforeReadingIt) {
  TempDir dir;
  // The link and the copies share this valid content, so their refusal has to come from the kind
  // of file or its name.
  const fs::path valid = write_source(dir, pair_header(), "valid.safetensors");
  fs::create_directory(dir / "folder.safetensors");
  fs::create_symlink(valid, dir / "link.safetensors");
  ASSERT_EQ(::mkfifo((dir / "fifo.safetensors").c_str(), 0600), 0);
  fs::copy_file(valid, dir / "lora.safetensors.bak");
  // The name is nothing but the suffix. In std::filesystem a name whose only dot comes first has
  // no extension.
  fs::copy_file(valid, dir / ".safetensors");
  // Eight bytes are the length field alone, with no header byte after it. One byte more gets past
  // this check, as the nine-byte case in the next test shows.
  dir.write("short.safetensors", std::string(8, '\0'));
  // The FIFO has no writer: opening it blocking would never return.
  for (std::string_view name : {"folder.safetensors", "link.safetensors", "fifo.safetensors", "lora.safetensors.bak",
                                ".safetensors", "short.safetensors"}) {
    EXPECT_EQ(text_of(inspect_safetensors_lora(dir / name)), kNotRegular) << name;
  }
  EXPECT_EQ(text_of(inspect_safetensors_lora(dir / "absent.safetensors")), "The selected LoRA source is missing.");
  EXPECT_EQ(text_of(inspect_safetensors_lora(dir / "absent/x.safetensors")), "The selected LoRA source is missing.");
  // The suffix is compared without regard to letter case, unlike the dtype names in the header.
  fs::copy_file(valid, dir / "CAPS.SafeTensors");
  EXPECT_EQ(text_of(inspect_safetensors_lora(dir / "CAPS.SafeTensors")), "ok");
}

TEST(SafetensorsInspection, HeaderLengthMustFitTheLimitsAndTheFile) {
  TempDir dir;
  const std::string unsafe = "The selected file has an unsafe safetensors header size.";
  struct Case {
    std::string name;
    std::string header;
    std::uint64_t data;
    // The length put into the file's first field, which need not be the real size of the header
    // text.
    std::uint64_t declared;
    std::string expected;
  };
  // Each refusal isolates one rule. Two header bytes and no data cannot hold a declared 3. In the
  // last row the data makes the file long enough for the declared length, so the limit of 16 MiB
  // is the reason left.
  const std::vector<Case> cases = {
      // Nine bytes: a header of one byte, which cannot be JSON.
      {"nine", "{", 0, 1, "The selected safetensors header is not valid JSON."},
      {"zero", "{}", 0, 0, unsafe},
      {"beyond-the-file", "{}", 0, 3, unsafe},
      {"above-16-mib", "{}", (16u << 20) + 8, (16u << 20) + 1, unsafe},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (c.name + ".safetensors");
    ASSERT_TRUE(devkit::write_safetensors(path, c.header, c.data, c.declared));
    EXPECT_EQ(text_of(inspect_safetensors_lora(path)), c.expected) << c.name;
  }
}

TEST(SafetensorsInspection, CountsPairsRanksAndDtypes) {
  SafetensorsHeader h;
  h.add("lone.lora_down.weight", "BF16", {8, 32});
  h.add("lone.alpha", "F32", {});
  add_pair(h, "ab", ".lora_A.weight", ".lora_B.weight");
  h.add("q.lora_down.weight", "F32", {16, 8});
  h.add("q.lora_up.weight", "F32", {8, 16});
  // A matrix without a factor suffix is no fault: it counts as a tensor but adds no target and no
  // rank.
  h.add("other.weight", "F16", {3, 3});
  auto inspected = inspect_header(h);
  ASSERT_TRUE(inspected) << inspected.error().message;
  // Six matrices are counted here: one for lone, two each for ab and q, and other.weight. The
  // alpha is counted apart, and the source total of 7 takes in both.
  EXPECT_EQ(inspected->tensor_count, 6u);
  EXPECT_EQ(inspected->alpha_count, 1u);
  EXPECT_EQ(inspected->source_tensor_count, 7u);
  // The targets are lone, ab and q. The first has no up factor, so it makes the one incomplete
  // pair, and its alpha does not complete it.
  EXPECT_EQ(inspected->target_count, 3u);
  EXPECT_EQ(inspected->complete_pairs, 2u);
  EXPECT_EQ(inspected->incomplete_pairs, 1u);
  // The down factors' first dimension, the up factors' second.
  EXPECT_EQ(inspected->ranks, (std::vector<std::uint64_t>{4, 8, 16}));
  EXPECT_EQ(inspected->dtypes, (std::vector<std::string>{"BF16", "F16", "F32"}));
  // Finding no family is a result and not an error: the inspection succeeds with an empty name and
  // a count of 0.
  EXPECT_FALSE(inspected->candidate_compatible);
  EXPECT_EQ(inspected->candidate_family, "");
  EXPECT_EQ(inspected->candidate_factor_count, 0u);
}

TEST(SafetensorsInspection, RecordNamesTheFileAndHashesAllOfIt) {
  TempDir dir;
  const fs::path path = write_source(dir, pair_header().metadata("modelspec.title", " Ink "), "Ink.safetensors");
  auto inspected = inspect_safetensors_lora(path);
  ASSERT_TRUE(inspected) << inspected.error().message;
  auto digest = sha256_file(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(inspected->name, "Ink.safetensors");
  EXPECT_EQ(inspected->bytes, fs::file_size(path));
  EXPECT_EQ(inspected->sha256, digest->hex());
  // Counts the JSON text alone, without the eight-byte length field in front of it.
  EXPECT_EQ(inspected->header_bytes, pair_header().metadata("modelspec.title", " Ink ").text().size());
  // The title as stored, untrimmed.
  EXPECT_EQ(inspected->metadata_name, " Ink ");
  const json::Value record = inspected->to_json_value();
  // The two texts agree just when the record's keys are already in sorted order, so its order does
  // not depend on how the writer is called.
  EXPECT_EQ(json::to_compact(record), json::to_compact(record, json::KeyOrder::sorted));
  ASSERT_TRUE(record.if_object());
  // A field added to the record or taken from it has to be reflected in this number.
  EXPECT_EQ(record.if_object()->size(), 25u);
  EXPECT_EQ(record.if_object()->begin()->key, "alphaCount");

  // The bytes ff and fe do not occur in UTF-8, so this name cannot be reported as text. The file
  // is still inspected, and a fixed name stands in for its own.
  const fs::path odd = dir / std::string("\xff\xfe.safetensors");
  fs::copy_file(path, odd);
  auto renamed = inspect_safetensors_lora(odd);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->name, "LoRA.safetensors");
}

// The metadata texts and trigger words that one "__metadata__" gives.
struct MetadataCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::function<void(const SafetensorsInspection&)> check;
};

class SafetensorsInspectionMetadata : public testing::TestWithParam<MetadataCase> {};

TEST_P(SafetensorsInspectionMetadata, GivesItsTexts) {
  SafetensorsHeader h = pair_header();
  for (const auto& [key, value] : GetParam().metadata) h.metadata(key, value);
  auto inspected = inspect_header(h);
  ASSERT_TRUE(inspected) << inspected.error().message;
  GetParam().check(*inspected);
}

using Strings = std::vector<std::string>;

std::vector<MetadataCase> metadata_cases() {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w" + std::to_string(i) + ",";
  // The part before the padding has 20 characters, so the address is 2050 long, which the rows
  // below treat as too long.
  const std::string long_https = "https://example.com/" + std::string(2030, 'a');
  // The two address refusals differ. An http address under the first key leaves the field empty
  // even though a later key holds an https one, while an overlong https address is passed over and
  // the next key is tried.
  return {
      {"ExplicitKeysAllContributeInOrder",
       {{"trigger", "alpha, beta\nalpha"}, {"trigger_words", "gamma"}},
       [](const SafetensorsInspection& i) {
         // Comma and line break both separate words. The second alpha is dropped, and the words of
         // the later key follow those of the first.
         EXPECT_EQ(i.candidate_triggers, (Strings{"alpha", "beta", "gamma"}));
         EXPECT_EQ(i.trigger_source, "explicit-metadata");
       }},
      {"AtMostSixteenCandidates",
       {{"trigger", twenty}},
       [](const SafetensorsInspection& i) {
         // Stops here if the count is wrong, since back() needs a list that is not empty. Twenty
         // words go in and w15 is the sixteenth.
         ASSERT_EQ(i.candidate_triggers.size(), 16u);
         EXPECT_EQ(i.candidate_triggers.back(), "w15");
       }},
      {"DatasetNamedForItsConceptGivesIt",
       {{"ss_tag_frequency", R"({"10_mychar": {"mychar": 3, "smile": 1}})"}},
       [](const SafetensorsInspection& i) {
         // The dataset's name without its leading "10_" equals one of its own tags, and that tag
         // is taken.
         EXPECT_EQ(i.candidate_triggers, Strings{"mychar"});
         EXPECT_EQ(i.trigger_source, "training-tag-frequency");
       }},
      {"DatasetOfOneTagGivesIt",
       {{"ss_tag_frequency", R"({"b": {"solo": 1}, "a": {"x": 1, "y": 2}})"}},
       [](const SafetensorsInspection& i) { EXPECT_EQ(i.candidate_triggers, Strings{"solo"}); }},
      {"TagMatchingTheTitleLettersGivesIt",
       {{"modelspec.title", "Élan Noir"}, {"ss_tag_frequency", R"({"photos": {"smile": 2, "ÉLAN-NOIR": 4}})"}},
       [](const SafetensorsInspection& i) {
         // Title and tag are matched by their normalized form, élannoir for both, in which case,
         // space and hyphen do not count. The tag is reported in its own spelling.
         EXPECT_EQ(i.candidate_triggers, Strings{"ÉLAN-NOIR"});
         EXPECT_EQ(i.trigger_source, "training-tag-frequency");
         EXPECT_EQ(i.metadata_name, "Élan Noir");
       }},
      {"TagFrequencyThatIsNotJsonGivesNone",
       {{"ss_tag_frequency", "{not json"}},
       [](const SafetensorsInspection& i) {
         EXPECT_TRUE(i.candidate_triggers.empty());
         EXPECT_EQ(i.trigger_source, "none");
       }},
      {"HttpSourceLeavesTheAddressEmpty",
       {{"modelspec.source", "http://example.com/ink"}, {"source_url", "https://example.com/ink"}},
       [](const SafetensorsInspection& i) { EXPECT_EQ(i.metadata_source_url, ""); }},
      {"OverlongHttpsAddressGivesWayToTheNextKey",
       {{"modelspec.source", long_https}, {"source", " https://example.com/ink "}},
       [](const SafetensorsInspection& i) { EXPECT_EQ(i.metadata_source_url, "https://example.com/ink"); }},
      {"OverlongHttpsAddressAloneGivesNone",
       {{"modelspec.license_url", long_https}},
       [](const SafetensorsInspection& i) { EXPECT_EQ(i.metadata_license_url, ""); }},
      {"DescriptiveTextsAreTrimmedAndBounded",
       {{"modelspec.version", std::string(65, 'v')},
        {"version", "\u3000 2.1 "},
        {"ss_base_model_version", "flux"},
        {"creator", "Ana"},
        {"license", "MIT"}},
       [](const SafetensorsInspection& i) {
         // The preferred key holds 65 characters and is passed over, so the plain version key is
         // used. Its ideographic space U+3000 is trimmed like an ordinary one.
         EXPECT_EQ(i.metadata_version, "2.1");
         EXPECT_EQ(i.metadata_base_model, "flux");
         EXPECT_EQ(i.metadata_author, "Ana");
         EXPECT_EQ(i.metadata_license_name, "MIT");
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetensorsInspectionMetadata, testing::ValuesIn(metadata_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SafetensorsInspection, KeepsOnlyTheFirst32MetadataMembersThatQualify) {
  SafetensorsHeader h = pair_header();
  // The leading zero makes name order the same as number order, which the positions below rely on.
  for (int i = 0; i < 40; ++i) h.metadata("k" + std::string(i < 10 ? "0" : "") + std::to_string(i), "v");
  h.metadata("k00a", std::string(1025, 'x'));  // second in name order, too long
  h.metadata("k01a", "bell\x07");              // fourth, a control character
  auto inspected = inspect_header(h);
  ASSERT_TRUE(inspected) << inspected.error().message;
  const json::Object& kept = inspected->metadata;
  // 32 members looked at ("k00" to "k29" and the two refused ones), 30 kept.
  EXPECT_EQ(kept.size(), 30u);
  // The refused members use up places: k00, k00a, k01 and k01a are four, and k02 to k29 fill the
  // other 28. So k30 is not looked at, although two of the 32 were dropped.
  EXPECT_TRUE(kept.contains("k29"));
  EXPECT_FALSE(kept.contains("k30"));
  EXPECT_FALSE(kept.contains("k00a"));
}

TEST(SafetensorsInspection, NormalizedTriggerKeyKeepsLowerCasedLettersAndNumbers) {
  using formats::normalized_trigger_key;
  EXPECT_EQ(normalized_trigger_key("Élan-Noir 2!"), "élannoir2");
  EXPECT_EQ(normalized_trigger_key("ΟΔΟΣ"), "οδοσ");        // each letter alone: no final-sigma form
  // The combining dot U+0307 is a mark, neither letter nor number, yet it stays. The selection
  // therefore looks at the source character before its lower-case form is put in.
  EXPECT_EQ(normalized_trigger_key("İstanbul"), "i\u0307stanbul");  // full mapping, more than one character
  EXPECT_EQ(normalized_trigger_key("Ⅻ½٣"), "ⅻ½٣");       // letter, other and decimal numbers
  EXPECT_EQ(normalized_trigger_key("_-., \t"), "");
}

TEST(SafetensorsInspection, WhiteSpaceTrimmingIsUnicodesWhiteSpaceProperty) {
  // Goes through all 1,114,112 code points and compares with ICU's property. ASSERT stops at the
  // first difference, where EXPECT could print a great many.
  for (UChar32 c = 0; c <= 0x10ffff; ++c) {
    ASSERT_EQ(is_unicode_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << c;
  }
}

// The family headers as the builder writes them, and one change that spoils each.
struct FamilyCase {
  std::string name;
  std::string family;
  // May be empty, given as nullptr in the table; the test checks for that, because calling an
  // empty std::function throws.
  std::function<void(SafetensorsHeader&)> change;
  std::string expected_family;
  // Checked for the spoiled headers too, which shows that the pairs are still found and that just
  // the family is withheld.
  std::uint64_t expected_pairs;
};

class SafetensorsInspectionFamily : public testing::TestWithParam<FamilyCase> {};

TEST_P(SafetensorsInspectionFamily, IsDetected) {
  auto header = devkit::family_source_header(GetParam().family);
  ASSERT_TRUE(header) << header.error().message;
  if (GetParam().change) GetParam().change(*header);
  auto inspected = inspect_header(*header);
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->candidate_family, GetParam().expected_family);
  EXPECT_EQ(inspected->candidate_compatible, !GetParam().expected_family.empty());
  EXPECT_EQ(inspected->complete_pairs, GetParam().expected_pairs);
}

// The same tensors with one factor's dtype changed (the builder writes BF16 everywhere).
void first_factor_f16(SafetensorsHeader& h) {
  SafetensorsHeader changed;
  bool done = false;
  for (const auto& t : h.tensors()) {
    const bool factor = !done && t.name.ends_with(".lora_up.weight");
    // F16 and BF16 both take two bytes per element, so the old start and end still match the
    // shape.
    changed.add_at(t.name, factor ? "F16" : t.dtype, t.shape, t.start, t.end);
    done = done || factor;
  }
  // The loop copies tensors and no metadata. Without this line the header would lack its
  // architecture, and the row would fail for the reason that a different row tests.
  changed.metadata("modelspec.architecture", "Z-Image/lora");
  h = changed;
}

std::vector<FamilyCase> family_cases() {
  // An empty expected family means that none is recognised. The extra down factor has no partner,
  // so that row still has 210 complete pairs, while add_pair brings the krea2 header from 256 to
  // 257.
  return {
      {"ZImage", "zimage-turbo-512", nullptr, "zimage-turbo-512", 210},
      {"ZImageWithAnExtraTensorIsNone", "zimage-turbo-512",
       [](SafetensorsHeader& h) { h.add("extra.lora_down.weight", "BF16", {16, 16}); }, "", 210},
      {"ZImageWithAnF16FactorIsNone", "zimage-turbo-512", first_factor_f16, "", 210},
      {"ZImageWithoutItsArchitectureIsNone", "zimage-turbo-512",
       [](SafetensorsHeader& h) {
         // A new header built from the tensors alone has the same names, types and ranges but
         // loses the metadata.
         SafetensorsHeader bare;
         for (const auto& t : h.tensors()) bare.add_at(t.name, t.dtype, t.shape, t.start, t.end);
         h = bare;
       },
       "", 210},
      {"Flux2Klein", "flux2-klein-9b", nullptr, "flux2-klein-9b", 144},
      {"Krea2", "krea2", nullptr, "krea2", 256},
      {"Krea2WithAnotherPairIsNone", "krea2",
       [](SafetensorsHeader& h) { add_pair(h, "more"); }, "", 257},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetensorsInspectionFamily, testing::ValuesIn(family_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SafetensorsInspection, Krea2IsRecognisedByItsCountsAlone) {
  SafetensorsHeader h;
  for (int i = 0; i < 256; ++i) {
    // The base names are arbitrary and the two dtypes differ, which the Z-Image rows would not
    // allow. What remains is 512 tensors that form 256 complete pairs.
    h.add("t" + std::to_string(i) + ".lora_A.weight", "F32", {16, 8});
    h.add("t" + std::to_string(i) + ".lora_B.weight", "F16", {8, 16});
  }
  auto inspected = inspect_header(h);
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->candidate_family, "krea2");
  // Counts pairs, so the 512 tensors give 256.
  EXPECT_EQ(inspected->candidate_factor_count, 256u);
}

}  // namespace
}  // namespace qor::test
