/*
 * Drives the model and LoRA records through two ways in, JSON text via parse() and an already
 * parsed value via read(), and two ways out, pretty text in declared member order and a
 * json::Value whose keys come out sorted. The model manifest cases derive their input from one
 * shuffled text and compare the output with a fixed one. The LoRA cases build a manifest in memory
 * with ink_wash(), write it and read it back. Error texts are compared word for word, often with
 * line and column, so moving a character in an input literal can change the expected position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/model/model_records.hpp"
#include "formats/records/package_records.hpp"

namespace {

namespace json = qor::json;
using namespace qor::formats;

// Keys in no order, and members no record defines at every level.
constexpr std::string_view kShuffledManifest = R"({
  "extra": {"deep": [1, {"x": null}]},
  "files": [{"sha256": "ab", "note": {"n": [true]}, "size": 10, "path": "payload/intake.json"}],
  "publisherKeyId": "k",
  "platform": {"qnnRuntime": "2.31", "deviceFamilies": ["snapdragon-x2"], "vendor": "x",
               "accelerator": "qualcomm-htp", "cpu": "arm64", "os": "windows"},
  "installedBytes": 10,
  "runtime": {"version": "1", "extra": 1, "id": "qor-image-control"},
  "license": {"file": "licenses/L.txt", "sourceUrl": "https://e/l", "name": "MIT", "more": []},
  "intakePath": "payload/intake.json",
  "redistribution": "r", "releaseChannel": "stable", "name": "Sketch", "packageVersion": "1",
  "packageId": "qor-x", "formatVersion": 1, "format": "qormodel"
})";

// The text the encoder must give for the shuffled manifest: two-space indents, one array element
// per line, no final newline and none of the extra members. publisherKeyId ends it because an
// absent minimumAppVersion is not written.
constexpr std::string_view kDeclaredOrder = R"({
  "format": "qormodel",
  "formatVersion": 1,
  "packageId": "qor-x",
  "packageVersion": "1",
  "name": "Sketch",
  "releaseChannel": "stable",
  "redistribution": "r",
  "platform": {
    "os": "windows",
    "cpu": "arm64",
    "accelerator": "qualcomm-htp",
    "deviceFamilies": [
      "snapdragon-x2"
    ],
    "qnnRuntime": "2.31"
  },
  "runtime": {
    "id": "qor-image-control",
    "version": "1"
  },
  "license": {
    "name": "MIT",
    "sourceUrl": "https://e/l",
    "file": "licenses/L.txt"
  },
  "intakePath": "payload/intake.json",
  "installedBytes": 10,
  "files": [
    {
      "path": "payload/intake.json",
      "size": 10,
      "sha256": "ab"
    }
  ],
  "publisherKeyId": "k"
})";

// The shuffled manifest with one member replaced (or added, when absent).
std::string with_member(std::string_view key, std::string_view value) {
  std::string text(kShuffledManifest);
  // The needle holds both quotes, the colon and one space, so format cannot match formatVersion.
  // It finds a member only while the fixture keeps that exact spacing.
  std::string needle = "\"" + std::string(key) + "\": ";
  // The first match wins at whatever depth it lies: asking for name changes the one inside
  // license, which stands before the top-level name.
  std::size_t at = text.find(needle);
  // Position 1 is just behind the opening brace, so an absent member becomes the first one, and
  // the comma joins it to the members that follow.
  if (at == std::string::npos) return text.insert(1, needle + std::string(value) + ",");
  // The old value is taken to end at the first comma or closing brace, which fits a number or a
  // plain string. For files, platform and runtime that point lies inside the old value and its
  // tail stays in the text, so those cases depend on the reader failing within the new value
  // before it gets there.
  std::size_t end = text.find_first_of(",}", at + needle.size());
  return text.replace(at + needle.size(), end - at - needle.size(), value);
}

// The whole-text comparison proves three things at once: members are found by name, unknown ones
// are dropped at the top level and inside nested records, and the output order comes from the
// record and not from the input.
TEST(ModelRecords, AManifestReadsByNameAndWritesBackInDeclaredOrderWithoutUnknownMembers) {
  auto manifest = model_bundle::parse_model_manifest(kShuffledManifest);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(model_bundle::encode_model_manifest(*manifest), kDeclaredOrder);

  // The parsed-value road reads the same record.
  auto value = json::parse(kShuffledManifest);
  ASSERT_TRUE(value);
  // read() must agree with the text reader on the same input, so a change to how one of them
  // treats unknown members or order shows up here.
  auto from_value = model_bundle::Manifest::json_record().read(*value);
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, *manifest);

  // The value form: 14 members (no minimum version), each object sorted by key.
  json::Value v = manifest->to_json_value();
  // The record has 15 members; the value form drops the unset minimumAppVersion just as the text
  // form does, which leaves 14.
  EXPECT_EQ(v.if_object()->size(), 14u);
  EXPECT_EQ(json::to_compact(v),
            R"({"files":[{"path":"payload/intake.json","sha256":"ab","size":10}],"format":"qormodel",)"
            R"("formatVersion":1,"installedBytes":10,"intakePath":"payload/intake.json",)"
            R"("license":{"file":"licenses/L.txt","name":"MIT","sourceUrl":"https://e/l"},"name":"Sketch",)"
            R"("packageId":"qor-x","packageVersion":"1","platform":{"accelerator":"qualcomm-htp","cpu":"arm64",)"
            R"("deviceFamilies":["snapdragon-x2"],"os":"windows","qnnRuntime":"2.31"},"publisherKeyId":"k",)"
            R"("redistribution":"r","releaseChannel":"stable","runtime":{"id":"qor-image-control","version":"1"}})");
}

// An optional member has one empty state: null and absence both read as no value, compare equal
// and encode to the same text.
TEST(ModelRecords, NullAndAbsentMinimumAppVersionReadAlikeAndAreNotWritten) {
  auto absent = model_bundle::parse_model_manifest(kShuffledManifest);
  auto null = model_bundle::parse_model_manifest(with_member("minimumAppVersion", "null"));
  ASSERT_TRUE(absent);
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(null->minimum_app_version);
  EXPECT_EQ(model_bundle::encode_model_manifest(*null), kDeclaredOrder);

  // A set value is the fifteenth member. It is written last, after publisherKeyId, which then
  // gains a comma.
  auto present = model_bundle::parse_model_manifest(with_member("minimumAppVersion", "\"0.20.7\""));
  ASSERT_TRUE(present);
  EXPECT_EQ(present->minimum_app_version, "0.20.7");
  EXPECT_EQ(present->to_json_value().if_object()->size(), 15u);
  EXPECT_TRUE(model_bundle::encode_model_manifest(*present).ends_with(
      "\"publisherKeyId\": \"k\",\n  \"minimumAppVersion\": \"0.20.7\"\n}"));
}

// Unlike minimumAppVersion, this member is a plain string with a default. Absence gives the empty
// string, which is then written out, while null is a type error.
TEST(ModelRecords, QnnRuntimeMayBeAbsentButNeverNull) {
  std::string without(kShuffledManifest);
  // 22 is the length of the member with its comma and trailing space, so the object stays well
  // formed once they are cut.
  without.replace(without.find(R"("qnnRuntime": "2.31", )"), 22, "");
  auto read = model_bundle::parse_model_manifest(without);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->platform.qnn_runtime, "");
  // The newline straight after the empty value shows that qnnRuntime is still written, as the last
  // member of platform with no comma behind it.
  EXPECT_NE(model_bundle::encode_model_manifest(*read).find("\"qnnRuntime\": \"\"\n"), std::string::npos);
  EXPECT_EQ(*read->to_json_value().find("platform")->find("qnnRuntime"), json::Value(""));

  // The short text lacks nearly all required members, yet the null is what gets reported, because
  // missing fields are looked for once the object has ended. Column 49 is the last letter of null.
  const std::string null = R"({"platform": {"os": "windows", "qnnRuntime": null}})";
  EXPECT_EQ(model_bundle::parse_model_manifest(null).error().message,
            "invalid type: null, expected a string at line 1 column 49");
}

// Numbers are checked for kind and then for range: 1.0 is refused for its type although it is
// whole, and -1 for its value. 4294967296 is 2^32, one more than a u32 can hold.
TEST(ModelRecords, TheModelReaderRefusesWrongShapesWithTheReadersTexts) {
  struct Case {
    std::string key;
    std::string value;
    std::string message;  // without the position
  };
  // The value given for name carries a second name member, so the text holds the same key twice in
  // one object. The runtime case passes an array, which the reader accepts as a record form and
  // refuses here for its length.
  const std::vector<Case> cases = {
      {"formatVersion", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"formatVersion", "-1", "invalid value: integer `-1`, expected u32"},
      {"formatVersion", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"installedBytes", "-1", "invalid value: integer `-1`, expected u64"},
      {"files", R"([{"path": "payload/a", "size": -1, "sha256": ""}])", "invalid value: integer `-1`, expected u64"},
      {"files", R"([{"path": "payload/a", "size": 1}])", "missing field `sha256`"},
      {"files", "null", "invalid type: null, expected a sequence"},
      {"platform", R"({"cpu": "arm64", "accelerator": "cpu", "deviceFamilies": []})", "missing field `os`"},
      {"runtime", R"(["qor-image-control"])", "invalid length 1, expected struct RuntimeRequirement with 2 elements"},
      {"name", R"("a", "name": "a")", "duplicate field `name`"},
  };
  for (const Case& c : cases) {
    auto read = model_bundle::parse_model_manifest(with_member(c.key, c.value));
    ASSERT_FALSE(read) << c.key << " " << c.value;
    // The position depends on where the value lands in the shuffled text, so just the part before
    // it is compared.
    EXPECT_TRUE(read.error().message.starts_with(c.message + " at line ")) << read.error().message;
  }
  // The largest u64, 2^64 - 1, must arrive exactly; a detour through a double would round it to
  // 2^64.
  auto huge = model_bundle::parse_model_manifest(with_member("installedBytes", "18446744073709551615"));
  ASSERT_TRUE(huge) << huge.error().message;
  EXPECT_EQ(huge->installed_bytes, 18446744073709551615ULL);
  // The expected count is 15 because the optional member counts as an element too. Column 2 is the
  // closing bracket.
  EXPECT_EQ(model_bundle::parse_model_manifest("[]").error().message,
            "invalid length 0, expected struct Manifest with 15 elements at line 1 column 2");
  // With everything missing, the error names the first required member in declared order.
  EXPECT_EQ(model_bundle::parse_model_manifest("{}").error().message, "missing field `format` at line 1 column 2");
}

// The two sides differ on purpose in strictness: an unknown key is an error in these LoRA records,
// while the model records step over it, whatever its value holds.
TEST(ModelRecords, LoraSideRecordsRefuseUnknownKeysAndModelSideRecordsSkipThem) {
  auto tensor = FactorTensor::json_record().parse(R"({"path": "p", "shape": [1, 2], "size": 3})");
  // Column 37 is the closing quote of the unknown key, so the refusal comes before its value is
  // read. Two known names are joined with or, three are listed after one of.
  EXPECT_EQ(tensor.error().message, "unknown field `size`, expected `path` or `shape` at line 1 column 37");
  auto model = CompatibleModel::json_record().parse(R"({"id": "m", "name": "x"})");
  EXPECT_EQ(model.error().message,
            "unknown field `name`, expected one of `id`, `loraContractId`, `graphFingerprint` at line 1 column 18");
  auto lora_file = lora_bundle::FileRecord::json_record().parse(R"({"path": "a", "size": 1, "sha256": "", "x": 0})");
  EXPECT_EQ(lora_file.error().message,
            "unknown field `x`, expected one of `path`, `size`, `sha256` at line 1 column 42");

  // Same three members as the LoRA record above but a separate type in another namespace; the
  // object under x is skipped whole.
  auto model_file = model_bundle::FileRecord::json_record().parse(R"({"path": "a", "x": {}, "size": 1, "sha256": ""})");
  ASSERT_TRUE(model_file) << model_file.error().message;
  EXPECT_EQ(*model_file, (model_bundle::FileRecord{"a", 1, ""}));
}

// Gives read() its input. Errors from read() carry no line and column, since a parsed value no
// longer knows where it stood in the text.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// A record may also arrive as an array holding its members in declared order. A short array is
// reported with the length that was expected, a long one as having elements left over.
TEST(ModelRecords, ReadArrayFormsAndNameTheirLengths) {
  // A short shape; a long one from a parsed value.
  EXPECT_EQ(FactorTensor::json_record().read(parsed(R"({"path": "p", "shape": [1]})")).error().message,
            "invalid length 1, expected an array of length 2");
  EXPECT_EQ(FactorTensor::json_record().read(parsed(R"({"path": "p", "shape": [1, 2, 3]})")).error().message,
            "invalid length 3, expected fewer elements in array");

  const std::string tensor = R"({"path": "a.bin", "shape": [16, 3072]})";
  // alpha is given as the integer 16 in both forms although the member is a floating point number,
  // so integers must be accepted there.
  const std::string object = R"({"target": "t", "rank": 16, "alpha": 16, "sourceDtype": "bf16",
      "runtimeDtype": "f16", "normalization": "alpha-over-rank", "a": )" + tensor + R"(, "b": )" + tensor + "}";
  const std::string array8 = R"(["t", 16, 16, "bf16", "f16", "alpha-over-rank", )" + tensor + ", " + tensor + "]";
  const std::string array7 = R"(["t", 16, 16, "bf16", "f16", "alpha-over-rank", )" + tensor + "]";
  auto from_object = FactorRecord::json_record().parse(object);
  auto from_array = FactorRecord::json_record().parse(array8);
  ASSERT_TRUE(from_object) << from_object.error().message;
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_object, *from_array);
  // Leaving out b, the last member, gives seven elements, and the error counts all eight.
  EXPECT_EQ(FactorRecord::json_record().read(parsed(array7)).error().message,
            "invalid length 7, expected struct FactorRecord with 8 elements");
  // Both rank and b are missing here, and rank is named because it is declared first. The 21
  // characters kept run up to the space before the position.
  EXPECT_EQ(FactorRecord::json_record().parse(R"({"target": "t", "alpha": 1, "sourceDtype": "", "runtimeDtype": "",
      "normalization": "", "a": )" + tensor + "}").error().message.substr(0, 21),
            "missing field `rank` ");

  // The conversion request as an array: exactly seven values.
  const std::string six = R"(["token", ["qor-sketch"], "ink", "1.0", "Ink", ["ink"]])";
  const std::string seven = R"(["token", ["qor-sketch"], "ink", "1.0", "Ink", ["ink"], true])";
  const std::string eight = R"(["token", ["qor-sketch"], "ink", "1.0", "Ink", ["ink"], true, 1])";
  EXPECT_EQ(LoraConversionRequest::json_record().read(parsed(six)).error().message,
            "invalid length 6, expected struct LoraConversionRequest with 7 elements");
  EXPECT_EQ(LoraConversionRequest::json_record().read(parsed(eight)).error().message,
            "invalid length 8, expected fewer elements in array");
  // The same surplus element reads differently from text: the reader has its seven values and
  // expects the closing bracket, so it reports trailing characters at column 63, where the extra 1
  // stands.
  EXPECT_EQ(LoraConversionRequest::json_record().parse(eight).error().message,
            "trailing characters at line 1 column 63");
  auto request = LoraConversionRequest::json_record().read(parsed(seven));
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(*request, (LoraConversionRequest{"token", {"qor-sketch"}, "ink", "1.0", "Ink", {"ink"}, true}));

  // Factor lists from a converter's result.
  EXPECT_TRUE(factor_records_from_json(parsed("[]"))->empty());
  EXPECT_EQ(factor_records_from_json(parsed("{}")).error().message, "invalid type: map, expected a sequence");
  // One list may mix the object form and the array form.
  auto factors = factor_records_from_json(parsed("[" + object + ", " + array8 + "]"));
  ASSERT_TRUE(factors) << factors.error().message;
  EXPECT_EQ(factors->size(), 2u);
}

// The value form must keep 16.0 apart from the integer rank 16, so a whole alpha still shows its
// fraction.
TEST(ModelRecords, FactorValueFormKeepsFloatsAndSortsKeys) {
  FactorRecord factor{"t", 16, 16.0, "bf16", "f16", "alpha-over-rank", {"a.bin", {16, 3072}}, {"b.bin", {3072, 16}}};
  EXPECT_EQ(json::to_compact(factor.to_json_value()),
            R"({"a":{"path":"a.bin","shape":[16,3072]},"alpha":16.0,"b":{"path":"b.bin","shape":[3072,16]},)"
            R"("normalization":"alpha-over-rank","rank":16,"runtimeDtype":"f16","sourceDtype":"bf16","target":"t"})");
  // JSON has no notation for NaN, so the value form holds null in its place.
  factor.alpha = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(factor.to_json_value().find("alpha")->is_null());
  EXPECT_EQ(json::to_compact(compatible_models_to_json({{"m", "c", "g"}})),
            R"([{"graphFingerprint":"g","id":"m","loraContractId":"c"}])");
}

// A LoRA manifest with just enough in it to reach the encoder's special cases: quotes to escape in
// the display name, an empty list, whole and fractional scales, and nested shapes. kInkWashReceipt
// repeats these values, so the two must change together.
lora_bundle::Manifest ink_wash() {
  lora_bundle::Manifest m;
  m.format = "qorlora";
  m.format_version = 2;
  m.lora_id = "ink-wash";
  m.lora_version = "1.2.0";
  m.display_name = "Ink \"Wash\"";
  m.release_channel = "stable";
  m.redistribution = "Redistribution permitted";
  m.compatible_models = {{"qor-sketch", "contract-v1", "5c1f"}};
  m.runtime = {"qor-torch-media", "1"};
  m.source = {"ink.safetensors", "https://example.com/ink", "9f86", 1024};
  m.license = {"MIT", "https://example.com/mit", "licenses/MIT.txt"};
  m.triggers = {};
  m.use_trigger_by_default = false;
  m.scale = {1.0, 0.25, 1.5};
  m.rank_class = 16;
  m.factors = {{"blocks.0.attn", 16, 16.0, "bf16", "f16", "alpha-over-rank", {"payload/a.bin", {16, 3072}},
                {"payload/b.bin", {3072, 16}}}};
  m.installed_bytes = 10;
  m.files = {{"payload/a.bin", 10, "0a"}};
  m.publisher_key_id = "k";
  return m;
}

// Expected receipt text. The manifest is nested one level deeper with its own member order kept,
// the empty triggers list stays on one line, and whole floating point values keep their .0.
constexpr std::string_view kInkWashReceipt = R"({
  "schemaVersion": 2,
  "packageFileName": "ink-wash.qorlora",
  "manifest": {
    "format": "qorlora",
    "formatVersion": 2,
    "loraId": "ink-wash",
    "loraVersion": "1.2.0",
    "displayName": "Ink \"Wash\"",
    "releaseChannel": "stable",
    "redistribution": "Redistribution permitted",
    "compatibleModels": [
      {
        "id": "qor-sketch",
        "loraContractId": "contract-v1",
        "graphFingerprint": "5c1f"
      }
    ],
    "runtime": {
      "id": "qor-torch-media",
      "version": "1"
    },
    "source": {
      "name": "ink.safetensors",
      "url": "https://example.com/ink",
      "sha256": "9f86",
      "bytes": 1024
    },
    "license": {
      "name": "MIT",
      "sourceUrl": "https://example.com/mit",
      "file": "licenses/MIT.txt"
    },
    "triggers": [],
    "useTriggerByDefault": false,
    "scale": {
      "default": 1.0,
      "minimum": 0.25,
      "maximum": 1.5
    },
    "rankClass": 16,
    "factors": [
      {
        "target": "blocks.0.attn",
        "rank": 16,
        "alpha": 16.0,
        "sourceDtype": "bf16",
        "runtimeDtype": "f16",
        "normalization": "alpha-over-rank",
        "a": {
          "path": "payload/a.bin",
          "shape": [
            16,
            3072
          ]
        },
        "b": {
          "path": "payload/b.bin",
          "shape": [
            3072,
            16
          ]
        }
      }
    ],
    "installedBytes": 10,
    "files": [
      {
        "path": "payload/a.bin",
        "size": 10,
        "sha256": "0a"
      }
    ],
    "publisherKeyId": "k"
  },
  "signedManifest": "e30=",
  "signature": "c2ln",
  "publicKey": "a2V5"
})";

// Encoding is compared byte for byte and the text is then read back, so a member that is written
// but not read, or the reverse, breaks one of the two comparisons.
TEST(ModelRecords, TheLoraInstallReceiptEncodesToItsGoldenTextByteForByte) {
  lora_bundle::InstallReceipt receipt{2, "ink-wash.qorlora", ink_wash(), "e30=", "c2ln", "a2V5"};
  const std::string text = lora_bundle::encode_lora_install_receipt(receipt);
  EXPECT_EQ(text, kInkWashReceipt);

  auto back = lora_bundle::InstallReceipt::json_record().parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, receipt);

  // Without a package file name the manifest follows the schema version.
  receipt.package_file_name.reset();
  EXPECT_TRUE(lora_bundle::encode_lora_install_receipt(receipt).starts_with(
      "{\n  \"schemaVersion\": 2,\n  \"manifest\": {\n"));
  // 18 is the length of the file name with its quotes. Turning it into null must give the same
  // record as leaving the member out.
  auto null_name = lora_bundle::InstallReceipt::json_record().parse(
      std::string(kInkWashReceipt).replace(kInkWashReceipt.find("\"ink-wash.qorlora\""), 18, "null"));
  ASSERT_TRUE(null_name) << null_name.error().message;
  EXPECT_EQ(*null_name, receipt);
}

// The reader knows both a single compatibleModel and a list compatibleModels. With neither set,
// both keys must be missing from the output, not written as null or as an empty list.
TEST(ModelRecords, AbsentModelBindingsAreLeftOutOfBothLoraForms) {
  lora_bundle::Manifest m = ink_wash();
  m.compatible_models.clear();
  json::Writer w(json::Style::pretty);
  m.write_json_pretty(w);
  // The singular key is the beginning of the plural one, so this one search rules out both.
  EXPECT_EQ(w.text().find("compatibleModel"), std::string::npos);
  EXPECT_FALSE(m.to_json_value().find("compatibleModel"));
  EXPECT_FALSE(m.to_json_value().find("compatibleModels"));

  // Read back: compatibleModel null is none; compatibleModels null is refused.
  std::string text = w.text();
  auto back = lora_bundle::Manifest::json_record().parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
  auto with_null = text;
  with_null.insert(1, "\"compatibleModel\": null,");
  EXPECT_EQ(*lora_bundle::Manifest::json_record().parse(with_null), m);
  auto with_null_list = text;
  with_null_list.insert(1, "\"compatibleModels\": null,");
  EXPECT_EQ(lora_bundle::Manifest::json_record().parse(with_null_list).error().message,
            "invalid type: null, expected a sequence at line 1 column 25");
  // Keys are compared with case, so loraid is unknown and not another spelling of loraId.
  auto with_case = text;
  with_case.insert(1, "\"loraid\": \"x\",");
  EXPECT_TRUE(lora_bundle::Manifest::json_record().parse(with_case).error().message.starts_with(
      "unknown field `loraid`, expected one of `format`, `formatVersion`, `loraId`,"));
}

// formatVersion is the one member this test removes: it must default to 1 on reading, yet it is
// written when set, here as 2.
TEST(ModelRecords, APackDefinitionWithoutFormatVersionReadsAsVersionOne) {
  const lora_bundle::Manifest m = ink_wash();
  PackDefinition pack{2,           m.lora_id, m.lora_version, m.display_name, m.release_channel, m.redistribution,
                      std::nullopt, {},       m.runtime,      m.source,       m.license,         {"ink"},
                      true,        m.scale,   m.rank_class,   m.factors};
  json::Writer w(json::Style::pretty);
  pack.write_json_pretty(w);
  ASSERT_TRUE(w.text().starts_with("{\n  \"formatVersion\": 2,\n  \"loraId\": \"ink-wash\",\n"));
  EXPECT_EQ(*PackDefinition::json_record().parse(w.text()), pack);

  std::string without = w.text();
  // 19 characters cover the member and its comma. It is the first member, so what remains is still
  // valid JSON with only blank space in its place.
  without.erase(without.find("\"formatVersion\": 2,"), 19);
  auto read = PackDefinition::json_record().parse(without);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->format_version, 1u);
}

}  // namespace
