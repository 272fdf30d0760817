// The bundled runtime set: the descriptor's rules on texts this test writes, and the fast path
// that answers installBundledBaseline from a verified catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "broker/bundled_fast_path.hpp"
#include "broker/program/pinned_content.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "formats/runtime/armored.hpp"
#include "formats/runtime/package_archive.hpp"
#include "baseline_catalogs.hpp"
#include "memory_stream.hpp"
#include "runtime_content/runtime_content.hpp"

namespace qor::broker {
namespace {

using test::Descriptor;

// Covers two stages that meet in the list of pinned packages: load_bundled_runtime_set turns
// descriptor text into that list, and the fast path compares a catalog with such a list before it
// answers a client. Descriptor tests edit the fields of a fresh fixture, render it with text() and
// load the result. Fast-path tests start from a catalog that matches pinned(), alter it where a
// refusal is wanted, and read what reached an in-memory client.
TEST(BundledBaseline, TheDescriptorLoadsItsSixPackagesInOrder) {
  const Descriptor d;
  // The same layout as the compiled-in descriptor, whose real digests are of the same length.
  EXPECT_EQ(d.text().size(), 1350u);
  auto packages = load_bundled_runtime_set(d.text());
  ASSERT_TRUE(packages) << packages.error().message;
  // Stops the test on a wrong count, since the loop below indexes six entries on both sides.
  ASSERT_EQ(packages->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*packages)[i].runtime_id, d.packages[i].id);
    EXPECT_EQ((*packages)[i].runtime_version, d.packages[i].version);
    EXPECT_EQ((*packages)[i].manifest_sha256, d.packages[i].digest);
  }
}

// The size, load and count checks hold for both kinds of build; the comparison with files on disk
// runs only in a development build, whose descriptor pins content from the same build tree.
TEST(BundledBaseline, TheCompiledDescriptorPinsTheDevelopmentBaselineAndItsManifests) {
  EXPECT_EQ(runtime_content::kBundledRuntimeSet.size(), 1350u);
  // Without an argument the loader reads the compiled-in descriptor instead of a text from the
  // caller.
  auto packages = load_bundled_runtime_set();
  ASSERT_TRUE(packages) << packages.error().message;
  ASSERT_EQ(packages->size(), 6u);
  if (!runtime_content::kDevelopment) GTEST_SKIP() << "a release build pins published content, not the build's";

  const char* binary_dir = std::getenv("QOR_BINARY_DIR");
  ASSERT_TRUE(binary_dir);
  const std::filesystem::path content = std::filesystem::path(binary_dir) / "devkit/runtime-content";
  const json::Value descriptor = test::parse_json(runtime_content::kBundledRuntimeSet);
  // Hashes the archive the descriptor names, so a descriptor left over from earlier content fails
  // here before any package is opened.
  auto archive = sha256_file(content / *descriptor.find("file")->if_string());
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->hex(), *descriptor.find("archiveSha256")->if_string());

  auto publisher = formats::parse_trusted_publisher(runtime_content::kPublisherKey);
  ASSERT_TRUE(publisher) << publisher.error().message;
  for (const BundledRuntimePackage& p : *packages) {
    // The package's file name is derived from its pinned id and version, so a wrong version shows
    // up as a package that cannot be inspected.
    const auto file = content / "packages" / (p.runtime_id + "-" + p.runtime_version + ".qorruntime");
    // The compiled-in publisher key is the only one passed as trusted, which ties the package, the
    // key and the pinned manifest digest together.
    auto manifest = formats::inspect_runtime_package(file, {*publisher});
    ASSERT_TRUE(manifest) << file << ": " << manifest.error().message;
    EXPECT_EQ(manifest->manifest_sha256, p.manifest_sha256) << p.runtime_id;
  }
}

struct DescriptorCase {
  std::string name;
  // Runs on a fresh Descriptor before it is rendered, so an edit may leave fields that are not
  // valid JSON or not valid digests.
  std::function<void(Descriptor&)> edit;
  std::string error;  // empty: loads; a JSON failure's text is a prefix
};

constexpr const char* kContract = "the broker's bundled-runtime contract is invalid";
constexpr const char* kUnsafe = "the broker's bundled baseline name is unsafe";
constexpr const char* kIncomplete = "the broker's bundled runtime set is incomplete";
// Only the start is fixed, as the reader adds its own detail. A case may give a longer text that
// begins with this one, and then that whole text must be the prefix.
constexpr const char* kJson = "runtime broker JSON failed: ";

class BundledBaselineVariants : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(BundledBaselineVariants, GiveTheirText) {
  const DescriptorCase& c = GetParam();
  Descriptor d;
  c.edit(d);
  auto loaded = load_bundled_runtime_set(d.text());
  if (c.error.empty()) {
    EXPECT_TRUE(loaded) << loaded.error().message;
    return;
  }
  ASSERT_FALSE(loaded);
  // The expected text also selects the expected error kind: the JSON prefix means the reader
  // rejected the text, and any other text means it parsed but broke a rule of the broker, where
  // the message must match in full.
  if (c.error.starts_with(kJson)) {
    EXPECT_EQ(loaded.error().kind<BrokerErrorKind>(), BrokerErrorKind::json);
    EXPECT_TRUE(loaded.error().message.starts_with(c.error)) << loaded.error().message;
  } else {
    EXPECT_EQ(loaded.error().kind<BrokerErrorKind>(), BrokerErrorKind::broker);
    EXPECT_EQ(loaded.error().message, c.error);
  }
}

// The edits keep other rules satisfied so that the intended one answers. A replaced or repeated id
// still leaves six packages, so the count passes and the set is incomplete; a seventh package has
// a well-formed digest, so only the count is wrong. Format version 2 is a readable number and
// breaks the contract, while "1" in quotes already fails in the reader. The name with a NUL gives
// its length, 1 + 1 + 12 = 14 bytes, because a plain C string would end after "x".
INSTANTIATE_TEST_SUITE_P(
    BundledBaseline, BundledBaselineVariants,
    ::testing::Values(
        DescriptorCase{"IdsInAnotherOrderLoad", [](Descriptor& d) { std::swap(d.packages[0], d.packages[5]); }, ""},
        DescriptorCase{"ASeventhPackage",
                       [](Descriptor& d) { d.packages.push_back({"qor-extra-windows-arm64", "1.0.0", std::string(64, '9')}); },
                       kContract},
        DescriptorCase{"FivePackages", [](Descriptor& d) { d.packages.pop_back(); }, kContract},
        DescriptorCase{"AReplacedId", [](Descriptor& d) { d.packages[2].id = "qor-qnn250-windows-arm64"; }, kIncomplete},
        DescriptorCase{"ARepeatedId", [](Descriptor& d) { d.packages[2].id = d.packages[1].id; }, kIncomplete},
        DescriptorCase{"AnUpperCaseDigitInTheArchiveDigest", [](Descriptor& d) { d.archive[10] = 'A'; }, kContract},
        DescriptorCase{"AShortArchiveDigest", [](Descriptor& d) { d.archive.pop_back(); }, kContract},
        DescriptorCase{"AnUpperCaseDigitInAManifestDigest", [](Descriptor& d) { d.packages[3].digest[0] = 'F'; },
                       kIncomplete},
        DescriptorCase{"AnEmptyVersion", [](Descriptor& d) { d.packages[4].version = ""; }, kIncomplete},
        DescriptorCase{"AnotherFormat", [](Descriptor& d) { d.format = "qor-bundled-runtime-baseline2"; }, kContract},
        DescriptorCase{"FormatVersionTwo", [](Descriptor& d) { d.format_version = "2"; }, kContract},
        DescriptorCase{"FormatVersionAsAString", [](Descriptor& d) { d.format_version = "\"1\""; }, kJson},
        DescriptorCase{"AFileInAFolder", [](Descriptor& d) { d.file = "base/x.qorbaseline"; }, kUnsafe},
        DescriptorCase{"AFileInAFolderWithABackslash", [](Descriptor& d) { d.file = "base\\x.qorbaseline"; }, kUnsafe},
        DescriptorCase{"AFileFromTheRoot", [](Descriptor& d) { d.file = "/x.qorbaseline"; }, kUnsafe},
        DescriptorCase{"AFileWithADrivePrefix", [](Descriptor& d) { d.file = "C:x.qorbaseline"; }, kUnsafe},
        DescriptorCase{"AFileWithANulByte", [](Descriptor& d) { d.file = std::string("x\0.qorbaseline", 14); }, kUnsafe},
        DescriptorCase{"ACharacterAfterTheEnding", [](Descriptor& d) { d.file = "x.qorbaseline "; }, kUnsafe},
        DescriptorCase{"AnotherEnding", [](Descriptor& d) { d.file = "baseline-10.qorruntime"; }, kUnsafe},
        DescriptorCase{"TheEndingAlonePasses", [](Descriptor& d) { d.file = ".qorbaseline"; }, ""},
        DescriptorCase{"AnExtraMember", [](Descriptor& d) { d.extra_member = ",\n  \"note\": 1"; },
                       "runtime broker JSON failed: unknown field `note`"},
        DescriptorCase{"AnExtraMemberInAPackage", [](Descriptor& d) { d.extra_package_member = ",\n      \"note\": 1"; },
                       "runtime broker JSON failed: unknown field `note`"},
        DescriptorCase{"ARepeatedMember", [](Descriptor& d) { d.extra_member = ",\n  \"file\": \"y.qorbaseline\""; },
                       "runtime broker JSON failed: duplicate field `file`"}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

TEST(BundledBaseline, TheReaderNamesItsTypes) {
  auto set = load_bundled_runtime_set("[]");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message.find("expected struct BundledRuntimeSet"), std::string::npos) << set.error().message;
  Descriptor d;
  std::string text = d.text();
  // Replaces the brace that opens the first package, so the array begins with [0] followed by the
  // intact package. The search relies on the fixture's line break and six-space indent; if that
  // layout changes, find returns npos and replace throws.
  text.replace(text.find("{\n      \"runtimeId\""), 1, "[0],{");
  auto package = load_bundled_runtime_set(text);
  ASSERT_FALSE(package);
  EXPECT_NE(package.error().message.find("expected struct BundledRuntimePackage"), std::string::npos)
      << package.error().message;
}

// ---- The fast path ----

using test::full_catalog;
using test::pinned;
using test::runtime_entry;

// Builds the one message shape the fast path takes a catalog from: type "result" together with a
// "result" member.
json::Value result_message(json::Value result) {
  json::Object m;
  m.push_back("format", kManagerMessageFormat);
  m.push_back("formatVersion", 1);
  m.push_back("type", "result");
  m.push_back("result", std::move(result));
  return m;
}

// Returns a reference into the catalog, so callers edit it in place. The lookups are not checked:
// the catalog must have a "runtimes" member that is an array.
json::Array& runtimes_of(json::Object& catalog) { return *catalog.find("runtimes")->if_array(); }

TEST(BundledBaseline, TheFastPathAnswersFromTheCatalogWithOneResult) {
  json::Object catalog = full_catalog();
  test::MemoryStream client;
  // Progress and an earlier result are passed over: the last result message is the catalog.
  std::vector<json::Value> messages = {result_message(json::Object{}), test::parse_json(R"({"type":"progress"})"),
                                       result_message(catalog)};
  // Had the first result been taken, its empty object would not hold the pinned set and the call
  // would fail.
  ASSERT_TRUE(install_bundled_baseline_fast_path(pinned(), "b1", messages, "verifiedRuntimeVolume", client));
  ASSERT_EQ(client.frames().size(), 1u);
  // The whole frame is compared as text, so member order matters: the payload's keys are sorted at
  // each level, and the catalog is therefore written with KeyOrder::sorted to match. The
  // generation is the catalog's registryGeneration, and the fastPath text is the caller's argument
  // passed through.
  EXPECT_EQ(client.frames()[0],
            R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"b1","payload":)"
            R"({"format":"qorruntime-manager-message","formatVersion":1,"result":{"activationDisposition":"unchanged",)"
            R"("catalogIssues":[],"fastPath":"verifiedRuntimeVolume","generation":4,"installations":[],"inventory":)" +
                json::to_compact(catalog, json::KeyOrder::sorted) + R"(,"selectionCount":6},"type":"result"}})");
}

TEST(BundledBaseline, ACatalogWithoutGenerationGivesNullAndExtraRuntimesPass) {
  json::Object catalog = full_catalog();
  // Copies every member but registryGeneration, which leaves the rest of the catalog in its
  // original order.
  json::Object bare;
  for (auto& m : catalog) {
    if (m.key != "registryGeneration") bare.push_back(m.key, m.value);
  }
  // This runtime is inactive and has no version or digest, which would refuse the catalog if it
  // were a pinned one. It is not, so the set still holds and selectionCount stays 6.
  runtimes_of(bare).push_back(test::parse_json(R"({"runtimeId":"qor-other","active":false})"));
  const json::Value result = bundled_baseline_result(pinned(), bare, "verifiedCheckpoint");
  const json::Value& body = *result.find("result");
  EXPECT_TRUE(body.find("generation")->is_null());
  EXPECT_EQ(*body.find("selectionCount")->if_unsigned(), 6u);
  EXPECT_EQ(*body.find("fastPath")->if_string(), "verifiedCheckpoint");
  EXPECT_TRUE(catalog_holds_bundled_set(pinned(), bare));
}

TEST(BundledBaseline, ACatalogThatDoesNotHoldTheSetIsRefusedAndNothingIsSent) {
  // Each entry breaks one thing: an inactive runtime, a missing "supported", another version, a
  // digest that is a number, completeness given as the string "true", a reported issue, and a
  // missing runtime. Values of the wrong type must count as a mismatch just as wrong values do.
  const std::vector<std::function<void(json::Object&)>> breaks = {
      [](json::Object& c) { *runtimes_of(c)[2].if_object()->find("active") = false; },
      [](json::Object& c) {
        json::Object& entry = *runtimes_of(c)[3].if_object();
        // The entry is rebuilt without the member, so that absence is tested and not a false
        // value.
        json::Object without;
        for (auto& m : entry) {
          if (m.key != "supported") without.push_back(m.key, m.value);
        }
        entry = without;
      },
      [](json::Object& c) { *runtimes_of(c)[0].if_object()->find("runtimeVersion") = "1.0.1"; },
      [](json::Object& c) { *runtimes_of(c)[1].if_object()->find("manifestSha256") = 7; },
      [](json::Object& c) { *c.find("catalogComplete") = "true"; },
      [](json::Object& c) { c.find("issues")->if_array()->push_back("stale"); },
      [](json::Object& c) { runtimes_of(c).pop_back(); },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A new catalog for each round keeps an earlier break from causing a later refusal.
    json::Object catalog = full_catalog();
    breaks[i](catalog);
    test::MemoryStream client;
    auto answered = install_bundled_baseline_fast_path(pinned(), "b1", {result_message(catalog)}, "verifiedImageCatalog",
                                                       client);
    ASSERT_FALSE(answered) << i;
    EXPECT_EQ(answered.error().message, "verified runtime volume does not match the pinned baseline") << i;
    // The comparison has to come before the first write: a client must not receive part of an
    // answer that is then refused.
    EXPECT_EQ(client.output(), "") << i;
  }
  // A catalog that is not an object at all gives false instead of failing on the lookup.
  EXPECT_FALSE(catalog_holds_bundled_set(pinned(), json::Array{}));
}

TEST(BundledBaseline, ACatalogListWithoutAResultPayloadHasNoInventory) {
  test::MemoryStream client;
  // The first message has the right type but no "result" member, and the second has the member
  // under type "error". Neither counts as a catalog, which gives a different error from a catalog
  // that was found but does not match.
  std::vector<json::Value> messages = {test::parse_json(R"({"type":"result"})"),
                                       test::parse_json(R"({"type":"error","result":{}})")};
  auto answered = install_bundled_baseline_fast_path(pinned(), "b1", messages, "verifiedCheckpoint", client);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, "verified runtime volume returned no inventory");
  EXPECT_EQ(client.output(), "");
}

}  // namespace
}  // namespace qor::broker
