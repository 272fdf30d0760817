// The converted package's notice, pack definition and local publisher key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "app/conversion/conversion_targets.hpp"
#include "app/conversion/converted_package.hpp"
#include "app/conversion/converter_family.hpp"
#include "core/sha256.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/keys/signing_key.hpp"
#include "support/error_text.hpp"
#include "support/lora_family_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using app::conversion::ConvertedPackageFacts;
using app::conversion::LoraSourceGrant;

// Eight digits plus 56 make 64, the length of a SHA-256 in hex. It has to stay above the golden
// texts, which are built from it during static initialisation in order of definition.
const std::string kSha = "9f3c0d1e" + std::string(56, 'a');

// An inspection as a source without metadata gives it, with the metadata members set as given.
json::Value inspection(std::initializer_list<std::pair<std::string, json::Value>> metadata = {}) {
  // All four members are always present, as empty strings, so a source without metadata is not the
  // same as one with members missing.
  json::Object o;
  for (const char* member : {"metadataLicenseName", "metadataLicenseUrl", "metadataName", "metadataSourceUrl"}) {
    o.push_back(member, "");
  }
  // Overwrites a member made above. The result of find is dereferenced unchecked, so a key has to
  // be one of those four names.
  for (const auto& [key, value] : metadata) *o.find(key) = value;
  return o;
}

// The file's stem, "Ember Fire", matters: the pack definition falls back to it as the source name
// when the metadata declares none.
LoraSourceGrant grant(json::Value inspected = inspection()) {
  return LoraSourceGrant{"/home/user/LoRAs/Ember Fire.safetensors", kSha, 1000, std::move(inspected)};
}

// Facts for one Z-Image model, matching the golden pack definition field by field. The factors are
// left unset, which is why that text ends in an empty list. Tests for other families start here
// and replace the contracts, rank and factors together.
ConvertedPackageFacts zimage_facts(LoraSourceGrant source = grant()) {
  ConvertedPackageFacts facts;
  facts.request.lora_id = "ember-fire";
  facts.request.lora_version = "1.0.0";
  facts.request.display_name = "Ember Fire";
  facts.request.triggers = {"ember"};
  facts.request.use_trigger_by_default = true;
  facts.contracts = {accepted_contract("z-image-turbo-512")};
  facts.rank_class = 16;
  facts.grant = std::move(source);
  // Same as the byte count in the default grant; keep the two equal when changing either.
  facts.measured_bytes = 1000;
  return facts;
}

// The full notice, byte for byte. The dash in the title is written as its three UTF-8 bytes, so
// the size in bytes is larger than the number of characters. The source name reads "Not declared"
// although the pack definition for the same source uses the file's stem: the notice reports only
// what the metadata says.
const std::string kGoldenNotice =
    "AI Qor Studio \xE2\x80\x94 Converted LoRA Source Notice\n"
    "\n"
    "This .qorlora was converted locally from a user-selected safetensors file.\n"
    "It is portable and can be installed by another AI Qor Studio user.\n"
    "\n"
    "Source name declared in metadata: Not declared\n"
    "Source SHA-256: " + kSha + "\n"
    "Source bytes: 1000\n"
    "License name declared in metadata: Not declared\n"
    "License URL declared in metadata: Not declared\n"
    "\n"
    "Safetensors metadata is optional and self-declared. AI Qor Studio verifies the package structure, "
    "compatibility, signature, and hashes; it does not grant or verify upstream redistribution rights. "
    "Distribution and use remain subject to the source LoRA's actual license.\n";

// Pins the member order, the indent of two spaces, scales written as 1.0 and 0.0, and the lack of
// a newline at the end. The runtime and scale limits match the Z-Image contract, and the
// undeclared licence gets a longer text here than in the notice.
const std::string kGoldenPackDefinition =
    "{\n"
    "  \"formatVersion\": 2,\n"
    "  \"loraId\": \"ember-fire\",\n"
    "  \"loraVersion\": \"1.0.0\",\n"
    "  \"displayName\": \"Ember Fire\",\n"
    "  \"releaseChannel\": \"converted\",\n"
    "  \"redistribution\": \"license-dependent\",\n"
    "  \"compatibleModels\": [\n"
    "    {\n"
    "      \"id\": \"z-image-turbo-512\",\n"
    "      \"loraContractId\": \"zimage-turbo-512-factor-input-rank16-v1\",\n"
    "      \"graphFingerprint\": \"" + fingerprint_of("z-image-turbo-512") + "\"\n"
    "    }\n"
    "  ],\n"
    "  \"runtime\": {\n"
    "    \"id\": \"qor-zimage-snapdragon\",\n"
    "    \"version\": \"2\"\n"
    "  },\n"
    "  \"source\": {\n"
    "    \"name\": \"Ember Fire\",\n"
    "    \"url\": \"\",\n"
    "    \"sha256\": \"" + kSha + "\",\n"
    "    \"bytes\": 1000\n"
    "  },\n"
    "  \"license\": {\n"
    "    \"name\": \"Not declared in safetensors metadata\",\n"
    "    \"sourceUrl\": \"\",\n"
    "    \"file\": \"payload/LICENSE.txt\"\n"
    "  },\n"
    "  \"triggers\": [\n"
    "    \"ember\"\n"
    "  ],\n"
    "  \"useTriggerByDefault\": true,\n"
    "  \"scale\": {\n"
    "    \"default\": 1.0,\n"
    "    \"minimum\": 0.0,\n"
    "    \"maximum\": 1.0\n"
    "  },\n"
    "  \"rankClass\": 16,\n"
    "  \"factors\": []\n"
    "}";

// Uses lstat, so a symlink is reported by its own mode and not that of its target. The mask drops
// the file type and keeps the permission bits together with setuid, setgid and sticky, so an
// unexpected special bit also fails a comparison.
mode_t mode_of(const fs::path& path) {
  // Zeroed first, as the result of lstat is not checked: for a missing path the mode is then 0,
  // which matches neither 0700 nor 0600.
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ConvertedPackage, ASourceWithoutMetadataGivesTheGoldenNoticeAndPackDefinition) {
  TempDir tmp;
  // Only the work folder is made beforehand. The state folder and its parent are missing, so
  // preparing the package has to create both.
  fs::create_directories(tmp / "work");
  auto prepared = app::conversion::prepare_converted_package(tmp / "work", zimage_facts(), tmp / "data/state");
  ASSERT_TRUE(prepared) << prepared.error().message;

  EXPECT_EQ(read_file(tmp / "work/local-use-notice.txt"), kGoldenNotice);
  EXPECT_EQ(prepared->notice.path, tmp / "work/local-use-notice.txt");
  // Size and hash are checked against the golden text itself, so the record has to describe
  // exactly the bytes on disk.
  EXPECT_EQ(prepared->notice.bytes, kGoldenNotice.size());
  EXPECT_EQ(prepared->notice.sha256, digest_to_hex(sha256_bytes(kGoldenNotice)));
  EXPECT_EQ(prepared->pack_definition, tmp / "work/pack-definition.json");
  EXPECT_EQ(read_file(prepared->pack_definition), kGoldenPackDefinition);
  EXPECT_EQ(prepared->publisher_key, tmp / "data/state/local-lora-publisher.key");
}

struct MetadataCase {
  std::string name;
  json::Value value;      // metadataName
  std::string notice;     // what line 6 declares
  std::string pack_name;  // the pack definition's source name
};

class ConvertedPackageMetadata : public testing::TestWithParam<MetadataCase> {};

// One metadata value is followed into both outputs, which fall back differently: for a blank or
// non-text name the notice says "Not declared", while the pack definition takes the file's stem.
TEST_P(ConvertedPackageMetadata, IsTrimmedAndOnlyAStringCounts) {
  const LoraSourceGrant source = grant(inspection({{"metadataName", GetParam().value}}));
  // The newlines on both sides tie the match to a whole line, so white space left over after
  // trimming would make it fail.
  EXPECT_NE(app::conversion::converted_lora_notice_text(source).find(
                "\nSource name declared in metadata: " + GetParam().notice + "\n"),
            std::string::npos);
  EXPECT_EQ(app::conversion::converted_pack_definition(zimage_facts(source)).source.name, GetParam().pack_name);
}

// The padded row has an ideographic space in front and a no-break space at the end; both are
// trimmed, while the tab inside the name stays. The number 7 is not turned into text but counts as
// not declared, the same as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertedPackageMetadata,
    testing::Values(MetadataCase{"Declared", "Ember", "Ember", "Ember"},
                    MetadataCase{"PaddedWithUnicodeWhiteSpace", "\xE3\x80\x80 Ember\tFire \xC2\xA0", "Ember\tFire",
                                 "Ember\tFire"},
                    MetadataCase{"OnlySpaces", "   ", "Not declared", "Ember Fire"},
                    MetadataCase{"ANumber", json::Value(std::uint64_t{7}), "Not declared", "Ember Fire"},
                    MetadataCase{"Null", json::Value(nullptr), "Not declared", "Ember Fire"}),
    [](const auto& info) { return info.param.name; });

// Takes the Krea 2 path, with declared licence and link, and also reaches the last fallback for
// the source name, when neither the metadata nor the file name gives one.
TEST(ConvertedPackage, DeclaredMetadataAndASourceWithoutAUsableStemFillTheRest) {
  // The source link is padded with a space at each end, and the pack definition is expected to
  // hold it trimmed. The name is left out, so it stays empty.
  LoraSourceGrant source = grant(inspection({{"metadataSourceUrl", " https://example.com/ember "},
                                             {"metadataLicenseName", "CC-BY-4.0"},
                                             {"metadataLicenseUrl", "https://example.com/licence"}}));
  // The byte FF cannot occur in UTF-8, so this stem cannot serve as a name and the pack definition
  // falls back to "Local LoRA".
  source.source_path = "/home/user/\xFF.safetensors";
  const std::string notice = app::conversion::converted_lora_notice_text(source);
  EXPECT_NE(notice.find("\nLicense name declared in metadata: CC-BY-4.0\n"
                        "License URL declared in metadata: https://example.com/licence\n"),
            std::string::npos);

  ConvertedPackageFacts facts = zimage_facts(source);
  // One Krea 2 contract is expanded to the five roster models, which is where the count of five
  // compatible models below comes from.
  facts.contracts = app::conversion::krea2_target_contracts(accepted_contract("krea2-turbo-512"));
  facts.rank_class = app::conversion::krea2_converter_family().rank_class;
  facts.factors = formats::layout_factor_records(formats::krea2_factor_layout());
  const formats::PackDefinition pack = app::conversion::converted_pack_definition(facts);
  EXPECT_EQ(pack.source.name, "Local LoRA");
  EXPECT_EQ(pack.source.url, "https://example.com/ember");
  EXPECT_EQ(pack.license.name, "CC-BY-4.0");
  EXPECT_EQ(pack.license.source_url, "https://example.com/licence");
  EXPECT_EQ(pack.rank_class, 32u);
  EXPECT_EQ(pack.compatible_models, app::conversion::conversion_compatible_models(facts.contracts));
  EXPECT_EQ(pack.compatible_models.size(), 5u);
  EXPECT_EQ(pack.runtime.id, "qor-krea2-snapdragon");
  // Default, minimum and maximum are all 1.0 for Krea 2, unlike the Z-Image facts this started
  // from, so the scale has to follow the replaced contracts.
  EXPECT_EQ((std::array{pack.scale.default_scale, pack.scale.minimum, pack.scale.maximum}), (std::array{1.0, 1.0, 1.0}));
  EXPECT_EQ(pack.factors, facts.factors);
}

// An existing notice makes the write fail with the system's "File exists" text, and its content
// must be unchanged afterwards.
TEST(ConvertedPackage, TheNoticeIsNeverWrittenOverAnExistingFile) {
  TempDir tmp;
  tmp.write("work/local-use-notice.txt", "earlier");
  auto written = app::conversion::write_converted_lora_notice(tmp / "work", grant());
  EXPECT_EQ(text_of(written), "Could not create the converted-LoRA notice: File exists");
  EXPECT_EQ(read_file(tmp / "work/local-use-notice.txt"), "earlier");
}

// The first call makes the folder and the key. The second finds both with wider modes and has to
// narrow them again without making a new key, since a new one would change the publisher identity.
TEST(ConvertedPackage, TheKeyIsMadeOnceKeptAndRestrictedAgainEachTime) {
  TempDir tmp;
  const fs::path state = tmp / "data/state";
  auto first = app::conversion::local_lora_publisher_key_path(state);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, state / "local-lora-publisher.key");
  // Kept for comparison with the file after the second call.
  const std::string key = read_file(*first);
  // The file has to load as a signing key, not merely exist.
  EXPECT_TRUE(formats::load_local_signing_key(*first));
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);

  ::chmod(state.c_str(), 0755);
  ::chmod(first->c_str(), 0644);
  auto second = app::conversion::local_lora_publisher_key_path(state);
  ASSERT_TRUE(second) << second.error().message;
  // Same bytes as before: the key was reused, and only the modes were set again.
  EXPECT_EQ(read_file(*second), key);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(*second), 0600u);
}

// Two different causes, a symlink in place of the key and a state folder that cannot be made, have
// to give the same general text when the package is prepared.
TEST(ConvertedPackage, AnUnusableKeyPathGivesOnlyTheUnavailableText) {
  const std::string unavailable = "The private local LoRA signing identity is unavailable.";
  TempDir tmp;
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "state");
  // The link's target does not exist, so code that followed the link would create the key there.
  fs::create_symlink(tmp / "target.key", tmp / "state/local-lora-publisher.key");
  EXPECT_EQ(text_of(app::conversion::prepare_converted_package(tmp / "work", zimage_facts(), tmp / "state")),
            unavailable);
  // Nothing was written through the link. symlink_status looks at the target path itself, so even
  // a dangling link left there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "target.key")));
  // The notice and the pack definition came first.
  EXPECT_TRUE(fs::exists(tmp / "work/pack-definition.json"));

  TempDir other;
  fs::create_directories(other / "work");
  // A regular file named "data" makes it impossible to create "data/state" beneath it.
  other.write("data", "a file where the state folder's parent would be");
  EXPECT_EQ(text_of(app::conversion::prepare_converted_package(other / "work", zimage_facts(), other / "data/state")),
            unavailable);
  // Called directly, the key function does name the directory problem; preparing the package
  // replaces that with the general text. Only the start is compared, as the rest of the message is
  // left open.
  EXPECT_TRUE(app::conversion::local_lora_publisher_key_path(other / "data/state")
                  .error()
                  .message.starts_with("Could not create the private app state directory: "));
}

}  // namespace
}  // namespace qor::test
