// A converter family's sample LoRA end to end: qor-lora-devkit makes and packs the Z-Image sample,
// a folder installed from that package verifies with verify-installed (and each kind of damage is
// named), and the stand-in engine's Z-Image model accepts the sample.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/loras/accepted_contracts.hpp"
#include "app/loras/lora_compatibility.hpp"
#include "formats/conversion/lora_graphs.hpp"
#include "formats/lora_graph_fingerprints.hpp"
#include "core/json_reader.hpp"
#include "devkit/lora_devkit_run.hpp"
#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/lora_installed_fixture.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageName = "sample-zimage.qorlora";
constexpr std::string_view kReceipt = ".qorlora-install.json";
constexpr std::string_view kAcceptance = ".qorlora-license-acceptance.json";

// Creates the file or replaces all of its content. The stream closes on return, so a program
// started afterwards reads the full bytes.
void write_at(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The Z-Image sample packed once for every test here, with the inspection of its package.
class ZImageSample : public testing::Test {
 protected:
  // The order matters: pack reads the folder that sample wrote and signs with the key file that
  // key wrote, and install needs the finished package. GoogleTest runs this once for each suite
  // built on the fixture, so ZImageSampleDamage makes a package and folder of its own.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const ProgramRun sample = run_lora_devkit({"sample", "zimage-turbo-512", (*dir_ / "sample").string()});
    ASSERT_EQ(sample.status, 0) << sample.err;
    const ProgramRun key = run_lora_devkit({"key", (*dir_ / "publisher.key").string()});
    ASSERT_EQ(key.status, 0) << key.err;
    const ProgramRun pack =
        run_lora_devkit({"pack", (*dir_ / "sample/source").string(), (*dir_ / "sample/pack-definition.json").string(),
                  (*dir_ / "sample/LICENSE.txt").string(), (*dir_ / "publisher.key").string(), package().string()});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // The first 64 characters of pack's output are the manifest's SHA-256 in hex; verify-installed
    // has to print the same value later.
    manifest_sha256_ = new std::string(pack.out.substr(0, 64));
    auto inspected = formats::inspect_lora_package(package(), {});
    ASSERT_TRUE(inspected) << inspected.error().message;
    package_ = new formats::InspectedLoraPackage(std::move(inspected).value());
    install(*dir_ / "installed");
  }

  static void TearDownTestSuite() {
    delete package_;
    delete manifest_sha256_;
    delete dir_;
  }

  static fs::path package() { return *dir_ / kPackageName; }

  // The folder an install of the package leaves: its payload without "payload/", a schema-2
  // receipt and an acceptance of its manifest.
  static void install(const fs::path& root) {
    // The last argument is the package file name that verify-installed reports back as
    // packageFileName.
    auto installed = write_installed_lora_from_package(root, package(), std::string(kPackageName));
    ASSERT_TRUE(installed) << installed.error().message;
  }

  // A fresh copy of the installed folder.
  static fs::path copy_installed(std::string_view name) {
    // The name must be new within the suite: without an overwrite option, fs::copy fails on files
    // that are already there.
    const fs::path copy = *dir_ / name;
    fs::copy(*dir_ / "installed", copy, fs::copy_options::recursive);
    return copy;
  }

  // The fixture owns all three objects: they are made in SetUpTestSuite and deleted in
  // TearDownTestSuite, so no test may keep a pointer to them past its suite.
  static TempDir* dir_;
  static std::string* manifest_sha256_;
  static formats::InspectedLoraPackage* package_;
};

TempDir* ZImageSample::dir_ = nullptr;
std::string* ZImageSample::manifest_sha256_ = nullptr;
formats::InspectedLoraPackage* ZImageSample::package_ = nullptr;

TEST_F(ZImageSample, PacksIntoTheLicenceAndTheFamilyLayoutsFactorFiles) {
  // The layout's files, name and size as its tables give them: 210 targets of two factors each.
  std::map<std::string, std::uint64_t> expected = {
      {"payload/LICENSE.txt", fs::file_size(*dir_ / "sample/LICENSE.txt")}};
  const std::vector<formats::FactorTarget> targets = formats::zimage_factor_targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    // Elements take two bytes, so a factor's size is twice the product of its shape. The first
    // target's a factor has 61440 elements and so 122880 bytes. The target's index also goes into
    // the file name, so a change in table order shows up here as different names.
    expected["payload/factors/" + formats::zimage_factor_file_name(i, t, 'a')] = 2 * t.a_shape[0] * t.a_shape[1];
    expected["payload/factors/" + formats::zimage_factor_file_name(i, t, 'b')] = 2 * t.b_shape[0] * t.b_shape[1];
  }
  std::map<std::string, std::uint64_t> packed;
  for (const auto& file : package_->manifest.files) packed[file.path] = file.size;
  // 210 targets with two files each, plus the licence, make 421. The maps are compared before the
  // lookups below, because operator[] adds an entry of size 0 for a name it does not find.
  EXPECT_EQ(packed.size(), 421u);
  EXPECT_EQ(packed, expected);
  EXPECT_EQ(packed["payload/factors/0000-layer-00-attention-to_q-a.fp16"], 122880u);
  EXPECT_EQ(packed["payload/factors/0089-layer-12-feed_forward-w2-a.fp16"], 327680u);
  EXPECT_EQ(packed["payload/factors/0209-layer-29-feed_forward-w3-b.fp16"], 327680u);
  // 70041600 is the sum of the 420 factor files. The licence's size is added from the file itself,
  // so its text can change without touching this number.
  EXPECT_EQ(package_->manifest.installed_bytes, 70041600u + expected["payload/LICENSE.txt"]);
  EXPECT_TRUE(formats::factors_match_zimage_abi(package_->manifest.factors));
  EXPECT_TRUE(app::loras::declares_supported_lora_interface(package_->manifest));
}

TEST_F(ZImageSample, TheInstalledFolderVerifies) {
  const ProgramRun verified = run_lora_devkit({"verify-installed", (*dir_ / "installed").string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // The output must be exactly this one line. The hash is the one pack printed, which ties the
  // installed folder to the manifest that was signed.
  EXPECT_EQ(verified.out, R"({"loraId":"sample-zimage-turbo-512","manifestSha256":")" + *manifest_sha256_ +
                              R"(","packageFileName":"sample-zimage.qorlora"})" + "\n");
}

// One change to a fresh copy of the installed folder, and verify-installed's message.
struct Damage {
  // Serves as both the test's name suffix and the name of the copied folder, so it must be unique
  // and hold only characters GoogleTest accepts in a test name.
  std::string name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(const fs::path& root);
  std::string message;
};

// Replaces the first occurrence of from in the file.
void edit(const fs::path& file, std::string_view from, std::string_view to) {
  // A text that is not found fails the test, so a change in how the receipt or acceptance is
  // written cannot leave a case running on an undamaged folder.
  std::string text = read_file(file);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  write_at(file, text.replace(at, from.size(), to));
}

const std::vector<Damage>& damages() {
  // Each case makes one change, so its message can have only one cause. The shortened factor loses
  // one byte of its 122880. The added link is an unexpected entry too, yet the redirect message is
  // the one expected. The signature case relies on the receipt's two-space indentation and on
  // publicKey following the signature directly.
  static const std::vector<Damage> cases = {
      {"AReadme", [](const fs::path& root) { write_at(root / "README.txt", "read me"); },
       "installed LoRA contains missing or unexpected files"},
      {"TheFirstFactorAByteShorter",
       [](const fs::path& root) { fs::resize_file(root / "factors/0000-layer-00-attention-to_q-a.fp16", 122879); },
       "installed LoRA file failed verification: factors/0000-layer-00-attention-to_q-a.fp16"},
      {"AnAddedLink", [](const fs::path& root) { fs::create_symlink("/etc/hostname", root / "factors/extra"); },
       "installed LoRA contains a redirected entry"},
      {"ASignatureWithoutPadding",
       [](const fs::path& root) { edit(root / kReceipt, "==\",\n  \"publicKey\"", "\",\n  \"publicKey\""); },
       "LoRA receipt signature is not valid base64"},
      {"TheReceiptManifestWithAnotherName",
       [](const fs::path& root) {
         // The receipt stays well-formed JSON after this edit, so the refusal has to come from the
         // manifest's changed content and not from parsing.
         edit(root / kReceipt, "\"displayName\": \"Sample zimage-turbo-512\"", "\"displayName\": \"Renamed\"");
       },
       "LoRA receipt manifest was altered"},
      {"AnAcceptanceOfSchemaVersionOnePointZero",
       [](const fs::path& root) { edit(root / kAcceptance, "\"schemaVersion\": 1", "\"schemaVersion\": 1.0"); },
       "LoRA license acceptance does not match the signed package"},
  };
  return cases;
}

// ZImageSample supplies the installed folder and WithParamInterface supplies GetParam().
class ZImageSampleDamage : public ZImageSample, public testing::WithParamInterface<Damage> {};

TEST_P(ZImageSampleDamage, IsNamedByVerifyInstalled) {
  const fs::path copy = copy_installed(GetParam().name);
  GetParam().change(copy);
  const ProgramRun verified = run_lora_devkit({"verify-installed", copy.string()});
  // A refusal gives status 1, nothing on standard output and the message as the only line on
  // standard error, so a second message would fail the case too.
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out, "");
  EXPECT_EQ(verified.err, GetParam().message + "\n");
}

// Uses each case's own name in place of an index, so a failure report says which damage went
// unnoticed.
INSTANTIATE_TEST_SUITE_P(Cases, ZImageSampleDamage, testing::ValuesIn(damages()),
                         [](const auto& info) { return info.param.name; });

// The stand-in engine's model list, as its own code builds it.
Result<json::Value> stand_in_model_list() {
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  // With -c, the first argument after the code is sys.argv[1], here the engine folder that the
  // import needs on its path. -B keeps Python from writing bytecode into the source tree. The list
  // is wrapped in an object under "models", the document the contract functions are given below.
  options.args = {"-B", "-c",
                  "import json, sys; sys.path.insert(0, sys.argv[1]); from standin.models import stand_in_models; "
                  "print(json.dumps({'models': stand_in_models()}))",
                  std::string(QOR_SOURCE_DIR) + "/devkit/engine"};
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  const ProgramRun listed = run_program(options);
  // Standard error goes into the failure text, so a Python traceback reaches the test's report.
  if (listed.status != 0) return fail("the stand-in engine's list failed: " + listed.err);
  return json::parse(listed.out);
}

TEST(LoraSample, TheStandInEngineListsEveryAcceptedGraphWithThisBuildsFingerprints) {
  if (!formats::build_fingerprints::kDevelopment) GTEST_SKIP() << "this build pins release fingerprints";
  auto models = stand_in_model_list();
  ASSERT_TRUE(models) << models.error().message;
  std::vector<std::string_view> ids{formats::kZImageModelId, formats::kFlux2KleinModelId};
  ids.insert(ids.end(), formats::kKrea2Roster.begin(), formats::kKrea2Roster.end());
  for (std::string_view id : ids) {
    auto contract = app::studio::image_model_lora_contract(*models, id);
    ASSERT_TRUE(contract) << id << ": " << contract.error().message;
    EXPECT_EQ(contract->graph_fingerprint, formats::expected_graph_fingerprint(id).value_or("")) << id;
    // The three bools add up as integers, so 1 means that exactly one family accepts the contract;
    // 0 would be a graph nobody takes and 2 an ambiguous one.
    const int accepted = app::loras::is_accepted_zimage_contract(*contract) +
                         app::loras::is_accepted_flux2_klein_contract(*contract) +
                         app::loras::is_accepted_krea2_contract(*contract);
    EXPECT_EQ(accepted, 1) << id;
  }
}

TEST_F(ZImageSample, TheStandInEnginesZImageModelAcceptsTheSample) {
  auto models = stand_in_model_list();
  ASSERT_TRUE(models) << models.error().message;
  auto contract = app::studio::image_model_lora_contract(*models, "z-image-turbo-512");
  ASSERT_TRUE(contract) << contract.error().message;
  EXPECT_TRUE(app::loras::is_accepted_zimage_contract(*contract));
  // Guards the index below: the sample must name exactly one compatible model.
  ASSERT_EQ(package_->manifest.compatible_models.size(), 1u);
  EXPECT_EQ(contract->graph_fingerprint, package_->manifest.compatible_models[0].graph_fingerprint);
  const auto bound = app::loras::check_lora_model_interface(package_->manifest, *contract);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->id, "z-image-turbo-512");
  // Goes through the whole model list, which also holds other families' models, and must offer
  // only the one the sample was made for.
  const auto offered = app::loras::collect_installed_model_contracts(*models, package_->manifest);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].model_id, "z-image-turbo-512");
}

TEST(LoraSample, EveryFamilysSampleDeclaresItsSupportedInterface) {
  TempDir dir;
  // The Z-Image family is left out because the fixture's tests cover it in full.
  for (std::string_view family : {"flux2-klein-9b", "krea2"}) {
    const fs::path out = dir / family;
    const ProgramRun sample = run_lora_devkit({"sample", std::string(family), out.string()});
    ASSERT_EQ(sample.status, 0) << sample.err;
    auto pack = formats::parse_pack_definition(read_file(out / "pack-definition.json"));
    ASSERT_TRUE(pack) << pack.error().message;
    const formats::FactorLayout& layout = *formats::factor_layout_of(family);
    EXPECT_TRUE(formats::factors_match_layout(layout, pack->factors)) << family;
    std::size_t files = 0;
    // Adds 1 for a regular file and 0 for a directory, so only the factor files count: two per
    // target, for example 288 for 144 targets.
    for (const auto& entry : fs::recursive_directory_iterator(out / "source")) files += entry.is_regular_file();
    EXPECT_EQ(files, 2 * layout.count) << family;
    // Stands in for a packed manifest without packing or signing: the fields the pack definition
    // supplies are copied over and the rest keep their defaults.
    formats::lora_bundle::Manifest m;
    m.format_version = pack->format_version;
    m.runtime = pack->runtime;
    m.rank_class = pack->rank_class;
    m.scale = pack->scale;
    m.factors = pack->factors;
    m.compatible_models = pack->compatible_models;
    EXPECT_TRUE(app::loras::declares_supported_lora_interface(m)) << family;
  }
  // A family the devkit does not know is refused by name with status 1.
  const ProgramRun unknown = run_lora_devkit({"sample", "sdxl", (dir / "sdxl").string()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "unknown converter family sdxl\n");
}

}  // namespace
}  // namespace qor::test
