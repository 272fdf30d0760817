/*
 * Checks how the LoRA manifest, the pack definition and the install receipt are read from JSON and
 * written back. One manifest text with shuffled keys must encode to a fixed golden text, and most
 * refusals of the manifest reader come from that shuffled text with one piece replaced. Messages
 * are compared with their line and column in many places, so a change to the layout of either
 * text, or to the shared fixture manifest, moves the expected positions. Reading is tested as
 * strict about types and keys but indifferent to content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/lora_fixture.hpp"
#include "support/error_text.hpp"

namespace {

namespace json = qor::json;
using namespace qor::formats;

// Keys in no order at every level, escapes the writer does not use, integers for floats.
constexpr std::string_view kShuffled = R"({
  "publisherKeyId": "k",
  "files": [{"sha256": "cc", "size": 100, "path": "payload/LICENSE.txt"}],
  "scale": {"maximum": 2, "minimum": 0, "default": 1},
  "compatibleModel": {"graphFingerprint": "5c1f", "loraContractId": "sketch-lora-v1", "id": "qor-sketch"},
  "displayName": "Tinte\/W\u00e4sche\u001F",
  "triggers": ["ink"],
  "installedBytes": 100,
  "factors": [{"b": {"shape": [64, 8], "path": "payload/factors/0.b.fp16"}, "alpha": 8, "target": "blocks.0.attn",
               "normalization": "alpha-over-rank", "rank": 8, "runtimeDtype": "FP16", "sourceDtype": "BF16",
               "a": {"path": "payload/factors/0.a.fp16", "shape": [8, 64]}}],
  "useTriggerByDefault": true,
  "license": {"file": "payload/LICENSE.txt", "sourceUrl": "https://example.com/mit", "name": "MIT"},
  "rankClass": 16,
  "source": {"bytes": 4096, "sha256": "99", "url": "https://example.com/ink", "name": "ink.safetensors"},
  "runtime": {"version": "1.0", "id": "qor-torch-media"},
  "redistribution": "Redistribution permitted",
  "releaseChannel": "stable",
  "loraVersion": "1.2.0",
  "loraId": "ink-wash",
  "formatVersion": 1,
  "format": "qorlora"
})";

// The same manifest as the publisher signs it.
constexpr std::string_view kGolden =
    "{\n"
    "  \"format\": \"qorlora\",\n"
    "  \"formatVersion\": 1,\n"
    "  \"loraId\": \"ink-wash\",\n"
    "  \"loraVersion\": \"1.2.0\",\n"
    "  \"displayName\": \"Tinte/W\xc3\xa4sche\\u001f\",\n"
    "  \"releaseChannel\": \"stable\",\n"
    "  \"redistribution\": \"Redistribution permitted\",\n"
    "  \"compatibleModel\": {\n"
    "    \"id\": \"qor-sketch\",\n"
    "    \"loraContractId\": \"sketch-lora-v1\",\n"
    "    \"graphFingerprint\": \"5c1f\"\n"
    "  },\n"
    "  \"runtime\": {\n"
    "    \"id\": \"qor-torch-media\",\n"
    "    \"version\": \"1.0\"\n"
    "  },\n"
    "  \"source\": {\n"
    "    \"name\": \"ink.safetensors\",\n"
    "    \"url\": \"https://example.com/ink\",\n"
    "    \"sha256\": \"99\",\n"
    "    \"bytes\": 4096\n"
    "  },\n"
    "  \"license\": {\n"
    "    \"name\": \"MIT\",\n"
    "    \"sourceUrl\": \"https://example.com/mit\",\n"
    "    \"file\": \"payload/LICENSE.txt\"\n"
    "  },\n"
    "  \"triggers\": [\n"
    "    \"ink\"\n"
    "  ],\n"
    "  \"useTriggerByDefault\": true,\n"
    "  \"scale\": {\n"
    "    \"default\": 1.0,\n"
    "    \"minimum\": 0.0,\n"
    "    \"maximum\": 2.0\n"
    "  },\n"
    "  \"rankClass\": 16,\n"
    "  \"factors\": [\n"
    "    {\n"
    "      \"target\": \"blocks.0.attn\",\n"
    "      \"rank\": 8,\n"
    "      \"alpha\": 8.0,\n"
    "      \"sourceDtype\": \"BF16\",\n"
    "      \"runtimeDtype\": \"FP16\",\n"
    "      \"normalization\": \"alpha-over-rank\",\n"
    "      \"a\": {\n"
    "        \"path\": \"payload/factors/0.a.fp16\",\n"
    "        \"shape\": [\n"
    "          8,\n"
    "          64\n"
    "        ]\n"
    "      },\n"
    "      \"b\": {\n"
    "        \"path\": \"payload/factors/0.b.fp16\",\n"
    "        \"shape\": [\n"
    "          64,\n"
    "          8\n"
    "        ]\n"
    "      }\n"
    "    }\n"
    "  ],\n"
    "  \"installedBytes\": 100,\n"
    "  \"files\": [\n"
    "    {\n"
    "      \"path\": \"payload/LICENSE.txt\",\n"
    "      \"size\": 100,\n"
    "      \"sha256\": \"cc\"\n"
    "    }\n"
    "  ],\n"
    "  \"publisherKeyId\": \"k\"\n"
    "}";

// The shuffled manifest with its first `from` replaced by `to`.
std::string shuffled_with(std::string_view from, std::string_view to) {
  std::string text(kShuffled);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A piece that is not found records a failure but returns the text unchanged, because EXPECT
  // lets the function go on and ASSERT cannot be used where a value is returned.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string refusal(const qor::Result<lora_bundle::Manifest>& read) {
  return read ? std::string("accepted") : qor::test::text_of(read);
}

TEST(LoraRecords, AManifestInAnyKeyOrderEncodesToItsGoldenBytes) {
  auto manifest = lora_bundle::parse_lora_manifest_json(kShuffled);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // The members stand in the order default, minimum, maximum. The source text gives the integers
  // 1, 0 and 2, which read as floating point and are written back as 1.0, 0.0 and 2.0.
  EXPECT_EQ(manifest->scale, (ScaleRange{1.0, 0.0, 2.0}));
  EXPECT_EQ(manifest->display_name, "Tinte/W\xc3\xa4sche\x1f");
  EXPECT_EQ(lora_bundle::encode_lora_manifest(*manifest), kGolden);

  // The golden bytes read back to an equal manifest; any changed member makes it unequal.
  auto back = lora_bundle::parse_lora_manifest_json(kGolden);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *manifest);
  // Changes a value three levels down, from 8 to 9, so equality has to reach into the nested
  // factor records.
  back->factors[0].b.shape[1] = 9;
  EXPECT_NE(*back, *manifest);
  back = *manifest;
  // Moves the same binding from the single member to the list. The copy has to be taken before the
  // reset on the next line empties the optional. Where a binding stands counts for equality, even
  // if its content is the same.
  back->compatible_models = {*back->compatible_model};
  back->compatible_model.reset();
  EXPECT_NE(*back, *manifest);
}

TEST(LoraRecords, WhiteSpaceMayFollowTheManifestButNothingElse) {
  const std::string spaced = std::string(kGolden) + " \r\n\t";
  EXPECT_TRUE(lora_bundle::parse_lora_manifest_json(spaced));
  EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json(std::string(kGolden) + "\nx")),
            "trailing characters at line 73 column 1");
  const std::string pack = encode_pack_definition(qor::test::pack_definition_of(qor::test::valid_lora_manifest()));
  EXPECT_TRUE(parse_pack_definition(pack + "\n"));
  EXPECT_EQ(parse_pack_definition(pack + "{}").error().message, "trailing characters at line 64 column 2");
  lora_bundle::InstallReceipt receipt{1, "ink-wash.qorlora", qor::test::valid_lora_manifest(), "", "", ""};
  EXPECT_EQ(lora_bundle::parse_lora_install_receipt(lora_bundle::encode_lora_install_receipt(receipt) + " 2")
                .error()
                .message,
            "trailing characters at line 91 column 3");
}

TEST(LoraRecords, UnknownKeysAreRefusedWithTheRecordsKeysInDeclaredOrder) {
  EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json(shuffled_with("\"loraId\"", "\"loraid\""))),
            "unknown field `loraid`, expected one of `format`, `formatVersion`, `loraId`, `loraVersion`, "
            "`displayName`, `releaseChannel`, `redistribution`, `compatibleModel`, `compatibleModels`, `runtime`, "
            "`source`, `license`, `triggers`, `useTriggerByDefault`, `scale`, `rankClass`, `factors`, "
            "`installedBytes`, `files`, `publisherKeyId` at line 20 column 10");
  EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json(shuffled_with("\"bytes\": 4096", "\"size\": 4096"))),
            "unknown field `size`, expected one of `name`, `url`, `sha256`, `bytes` at line 15 column 19");
  // A record with two keys joins them with "or", while a longer list is introduced by "one of".
  EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json(shuffled_with("\"version\": \"1.0\"", "\"v\": 1"))),
            "unknown field `v`, expected `id` or `version` at line 16 column 17");
  EXPECT_EQ(parse_pack_definition(R"({"FormatVersion": 2})").error().message,
            "unknown field `FormatVersion`, expected one of `formatVersion`, `loraId`, `loraVersion`, `displayName`, "
            "`releaseChannel`, `redistribution`, `compatibleModel`, `compatibleModels`, `runtime`, `source`, "
            "`license`, `triggers`, `useTriggerByDefault`, `scale`, `rankClass`, `factors` at line 1 column 16");
  EXPECT_EQ(lora_bundle::parse_lora_install_receipt(R"({"schemaVersion": 1, "format": "qorlora"})").error().message,
            "unknown field `format`, expected one of `schemaVersion`, `packageFileName`, `manifest`, "
            "`signedManifest`, `signature`, `publicKey` at line 1 column 29");
}

TEST(LoraRecords, ValuesAreReadStrictlyByTheirFieldTypes) {
  struct Case {
    std::string from;
    std::string to;
    std::string message;  // without the position
  };
  // Each row spoils one value. Integers are accepted for floating-point fields but not the
  // reverse, so even 2.0 is refused as a version. 4294967296 is 2^32, one more than a u32 holds. A
  // null is accepted for compatibleModel but not for the list compatibleModels, and a null member
  // still counts as seen, so a second one is a duplicate. The last row removes format too, yet the
  // duplicate is reported, since missing fields are judged at the end of the object.
  const std::vector<Case> cases = {
      {"\"formatVersion\": 1", "\"formatVersion\": 2.0", "invalid type: floating point `2.0`, expected u32"},
      {"\"formatVersion\": 1", "\"formatVersion\": -1", "invalid value: integer `-1`, expected u32"},
      {"\"formatVersion\": 1", "\"formatVersion\": 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"rankClass\": 16", "\"rankClass\": -1", "invalid value: integer `-1`, expected u64"},
      {"\"rankClass\": 16", "\"rankClass\": 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"\"useTriggerByDefault\": true", "\"useTriggerByDefault\": 1", "invalid type: integer `1`, expected a boolean"},
      {"\"triggers\": [\"ink\"]", "\"triggers\": null", "invalid type: null, expected a sequence"},
      {"\"displayName\"", "\"compatibleModels\": null, \"displayName\"", "invalid type: null, expected a sequence"},
      {"\"runtime\": {\"version\": \"1.0\", \"id\": \"qor-torch-media\"}", "\"runtime\": null",
       "invalid type: null, expected struct RuntimeRequirement"},
      {"\"loraId\": \"ink-wash\"", "\"loraId\": \"ink-wash\", \"loraId\": \"ink-wash\"", "duplicate field `loraId`"},
      {"\"compatibleModel\"", "\"compatibleModel\": null, \"compatibleModel\"", "duplicate field `compatibleModel`"},
      {"\"shape\": [8, 64]", "\"shape\": [8]", "invalid length 1, expected an array of length 2"},
      {"\"format\": \"qorlora\"\n", "\"formatVersion\": 1\n", "duplicate field `formatVersion`"},
  };
  for (const Case& c : cases) {
    const std::string read = refusal(lora_bundle::parse_lora_manifest_json(shuffled_with(c.from, c.to)));
    EXPECT_TRUE(read.starts_with(c.message + " at line ")) << c.to << ": " << read;
  }
  // With nothing present, the first required field in declared order is named, at the closing
  // brace in column 2.
  EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json("{}")), "missing field `format` at line 1 column 2");
  // The pack definition declares formatVersion first, yet loraId is reported: a pack without a
  // version is not refused for that. The receipt below does require its schemaVersion.
  EXPECT_EQ(parse_pack_definition("{}").error().message, "missing field `loraId` at line 1 column 2");
  EXPECT_EQ(lora_bundle::parse_lora_install_receipt("{}").error().message,
            "missing field `schemaVersion` at line 1 column 2");
  EXPECT_EQ(parse_pack_definition("null").error().message,
            "invalid type: null, expected struct PackDefinition at line 1 column 4");

  // This is 2^64 - 1, the largest u64. Going through a double would round it to 2^64, so the
  // digits must be read as an integer.
  auto big = lora_bundle::parse_lora_manifest_json(
      shuffled_with("\"installedBytes\": 100", "\"installedBytes\": 18446744073709551615"));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->installed_bytes, 18446744073709551615ULL);
}

TEST(LoraRecords, OptionalModelBindingsReadAsNothingAndAreNotWritten) {
  // compatibleModel null reads as none; the list absent as empty; neither is written back.
  auto none = lora_bundle::parse_lora_manifest_json(shuffled_with(
      R"({"graphFingerprint": "5c1f", "loraContractId": "sketch-lora-v1", "id": "qor-sketch"})", "null"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->compatible_model);
  EXPECT_TRUE(none->compatible_models.empty());
  const std::string text = lora_bundle::encode_lora_manifest(*none);
  // Searching for the singular name covers both bindings, since it is also the beginning of
  // compatibleModels.
  EXPECT_EQ(text.find("compatibleModel"), std::string::npos);
  EXPECT_EQ(*lora_bundle::parse_lora_manifest_json(text), *none);

  // An empty list reads and is left out too; an empty trigger list is written as [].
  auto empty = lora_bundle::parse_lora_manifest_json(
      shuffled_with("\"triggers\": [\"ink\"]", "\"triggers\": [], \"compatibleModels\": []"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->compatible_models.empty());
  const std::string written = lora_bundle::encode_lora_manifest(*empty);
  // Here the search needs the plural name, because the single binding is still present and is
  // written.
  EXPECT_EQ(written.find("compatibleModels"), std::string::npos);
  EXPECT_NE(written.find("\n  \"triggers\": [],\n"), std::string::npos);

  // A pack definition with neither binding, and a receipt without a file name, read back equal.
  PackDefinition pack = qor::test::pack_definition_of(*none);
  const std::string pack_text = encode_pack_definition(pack);
  EXPECT_TRUE(pack_text.starts_with("{\n  \"formatVersion\": 1,\n  \"loraId\": \"ink-wash\","));
  EXPECT_EQ(pack_text.find("compatibleModel"), std::string::npos);
  // The factors are the last member, and the text ends at the closing brace without a line break.
  EXPECT_TRUE(pack_text.ends_with("\n  ]\n}"));
  EXPECT_EQ(*parse_pack_definition(pack_text), pack);
  lora_bundle::InstallReceipt receipt{1, std::nullopt, *none, "e30=", "c2ln", "a2V5"};
  const std::string receipt_text = lora_bundle::encode_lora_install_receipt(receipt);
  EXPECT_EQ(receipt_text.find("packageFileName"), std::string::npos);
  EXPECT_EQ(*lora_bundle::parse_lora_install_receipt(receipt_text), receipt);
}

TEST(LoraRecords, ARuntimeGivenAsAnArrayIsWrittenBackAsAnObject) {
  // An array fills the members in declared order, id before version, while the object it replaces
  // had them the other way round. The form is not remembered, so the golden object text comes
  // back.
  auto read = lora_bundle::parse_lora_manifest_json(
      shuffled_with(R"({"version": "1.0", "id": "qor-torch-media"})", R"(["qor-torch-media", "1.0"])"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->runtime, (lora_bundle::RuntimeRequirement{"qor-torch-media", "1.0"}));
  EXPECT_EQ(lora_bundle::encode_lora_manifest(*read), kGolden);
}

// A manifest's array form: its encoded members in order, with null standing for the binding the
// encoder left out.
std::string manifest_array(const lora_bundle::Manifest& m) {
  auto object = json::parse(lora_bundle::encode_lora_manifest(m)).value();
  json::Array values;
  for (const json::Member& member : *object.if_object()) values.push_back(member.value);
  // Index 7 is the place of compatibleModel, after the seven members from format to
  // redistribution. The manifest must therefore have no single binding and at least one in its
  // list. The encoder then leaves out exactly one of the 20 members, and null is allowed at this
  // place.
  values.insert(values.begin() + 7, json::Value(nullptr));
  return json::to_compact(values);
}

TEST(LoraRecords, ShortArrayFormsNameThePositionOfTheFirstMissingRequiredMember) {
  const lora_bundle::Manifest m = qor::test::valid_lora_manifest();
  const std::string full = manifest_array(m);
  auto read = lora_bundle::parse_lora_manifest_json(full);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, m);

  struct Case {
    std::string text;
    std::string message;
  };
  // Holds the seven members before the bindings and no closing bracket, so that each row can add
  // its own ending. It is 52 characters long, which puts a bracket added directly at column 53.
  const std::string seven = R"(["qorlora", 2, "ink-wash", "1", "Ink", "stable", "r")";
  // The length in the message is the index of the first required member that is missing, not the
  // number of elements given. With seven elements, the two bindings at 7 and 8 are filled by
  // default and runtime at 9 is missing, hence 9 in three rows. In the last row the cut bracket
  // and the added ", 1]" place the extra element two columns past the full text's length.
  const std::vector<Case> manifest_cases = {
      {"[]", "invalid length 0, expected struct Manifest with 20 elements at line 1 column 2"},
      {"[\"qorlora\"]", "invalid length 1, expected struct Manifest with 20 elements at line 1 column 11"},
      // The two model bindings take their defaults, so the array lacks `runtime` first.
      {seven + "]", "invalid length 9, expected struct Manifest with 20 elements at line 1 column 53"},
      {seven + ", null]", "invalid length 9, expected struct Manifest with 20 elements at line 1 column 59"},
      {seven + ", null, []]", "invalid length 9, expected struct Manifest with 20 elements at line 1 column 63"},
      {full.substr(0, full.size() - 1) + ", 1]", "trailing characters at line 1 column " +
                                                      std::to_string(full.size() + 2)},
  };
  for (const Case& c : manifest_cases) EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json(c.text)), c.message);

  // The first member has a default, so even an empty array gets as far as index 1. One element
  // gives the same number and differs in the column alone.
  EXPECT_EQ(parse_pack_definition("[]").error().message,
            "invalid length 1, expected struct PackDefinition with 16 elements at line 1 column 2");
  EXPECT_EQ(parse_pack_definition("[1]").error().message,
            "invalid length 1, expected struct PackDefinition with 16 elements at line 1 column 3");
  EXPECT_EQ(lora_bundle::parse_lora_install_receipt("[]").error().message,
            "invalid length 0, expected struct InstallReceipt with 6 elements at line 1 column 2");
  // The element given is the schema version. The file name at index 1 may be absent, so the first
  // gap is the manifest at index 2.
  EXPECT_EQ(lora_bundle::parse_lora_install_receipt("[1]").error().message,
            "invalid length 2, expected struct InstallReceipt with 6 elements at line 1 column 3");
  // The small records keep counting the elements present.
  EXPECT_EQ(refusal(lora_bundle::parse_lora_manifest_json(seven + R"(, null, [], ["qor-torch-media"]])")),
            "invalid length 1, expected struct RuntimeRequirement with 2 elements at line 1 column 83");
}

TEST(LoraRecords, ReadersApplyNoContentRules) {
  const std::string pack_text = encode_pack_definition(qor::test::pack_definition_of(qor::test::valid_lora_manifest()));
  std::string odd = pack_text;
  // The count is the length of the text searched for: 15 for the quoted key, then colon, space and
  // digit make 18. If the fixture stops containing it, find gives npos and replace throws, so the
  // test cannot pass unnoticed.
  odd.replace(odd.find("\"formatVersion\": 2"), 18, "\"formatVersion\": 0");
  odd.replace(odd.find("\"ink-wash\""), 10, "\"\"");
  odd.replace(odd.find("\"rankClass\": 16"), 15, "\"rankClass\": 18446744073709551615");
  // Cuts everything from the factors to the end, which works because they are the last member, and
  // closes the object again.
  odd.replace(odd.find("\"factors\": ["), std::string::npos, "\"factors\": []\n}");
  auto pack = parse_pack_definition(odd);
  ASSERT_TRUE(pack) << pack.error().message;
  // Version 0, an empty id, the largest rank and no factors at all come through unchanged. A
  // parsed record has the right shape and types, but its values still need a separate check by
  // whoever uses them.
  EXPECT_EQ(pack->format_version, 0u);
  EXPECT_EQ(pack->lora_id, "");
  EXPECT_EQ(pack->rank_class, 18446744073709551615ULL);
  EXPECT_TRUE(pack->factors.empty());
}

}  // namespace
