// The stand-in runtimes: each matches its allowlist row and passes its health probe on this
// machine, and the archives made of them open with the formats' own readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "content/archives.hpp"
#include "content/runtime_content.hpp"
#include "content/stand_ins.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/runtime/package_archive.hpp"
#include "manager/allowlist.hpp"
#include "manager/health_gate.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

// The build folder comes from the environment when the test runs. Without the variable, paths are
// resolved against the current directory.
fs::path build_dir() {
  const char* dir = std::getenv("QOR_BINARY_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

// What the build makes the stand-ins of: the launcher configured for this machine and the
// sources of the tree.
devkit::StandInSources real_sources() {
  // The source tree is fixed when the test is compiled, while the launcher is read from the build
  // folder, where it has been configured for this machine.
  const fs::path source(QOR_SOURCE_DIR);
  auto engine = devkit::read_engine_files(source / "devkit/engine");
  EXPECT_TRUE(engine) << engine.error().message;
  // The values fill the struct by position, so their order must follow its fields. If the engine
  // files could not be read, the failure is already recorded and an empty list takes their place.
  return {read_file(build_dir() / "devkit/runtime-python.sh"), read_file(source / "devkit/runtime/python_bootstrap.py"),
          read_file(source / "devkit/runtime/video-encoder.sh"),
          engine ? std::move(*engine) : std::vector<devkit::EngineFile>{}};
}

// The seed is constant, so separate calls give the same pair. The package test depends on this: it
// signs with one call and builds its trusted publisher from another.
Ed25519KeyPair test_key() {
  Ed25519KeyPair key;
  key.seed.fill(11);
  key.public_key = *ed25519_public_key(key.seed);
  return key;
}

// The result keeps the order of kBundledRuntimes and holds one signed runtime for each entry,
// which the package test uses when it compares counts and takes the first element.
std::vector<devkit::SignedStandIn> signed_set(const devkit::StandInSources& sources) {
  std::vector<devkit::SignedStandIn> out;
  for (const auto& runtime : devkit::kBundledRuntimes) {
    auto stand_in = devkit::make_stand_in(runtime, sources);
    EXPECT_TRUE(stand_in) << stand_in.error().message;
    auto signed_runtime = devkit::sign_stand_in(std::move(*stand_in), test_key());
    EXPECT_TRUE(signed_runtime) << signed_runtime.error().message;
    out.push_back(std::move(*signed_runtime));
  }
  return out;
}

class StandIn : public ::testing::TestWithParam<devkit::BundledRuntime> {};

TEST_P(StandIn, MatchesItsAllowlistRowAndPassesItsHealthProbe) {
  auto stand_in = devkit::make_stand_in(GetParam(), real_sources());
  ASSERT_TRUE(stand_in) << stand_in.error().message;
  // Signing writes the canonical form, which only a valid manifest has.
  auto signed_runtime = devkit::sign_stand_in(*stand_in, test_key());
  ASSERT_TRUE(signed_runtime) << signed_runtime.error().message;
  const formats::RuntimeManifest& manifest = signed_runtime->control.manifest;
  auto allowed = manager::check_manager_allowlist(manifest);
  ASSERT_TRUE(allowed) << allowed.error().message;

  // The payload laid out as a deployment, probed as the health gate probes one.
  TempDir dir;
  // The files come from stand_in itself, which is still whole because signing was given a copy and
  // not a moved value.
  for (const devkit::PayloadFile& file : stand_in->files) {
    const fs::path path = dir.write(file.path, file.content);
    // The mode is set after the content is written, since the result is read-only: 0555 lets
    // everyone read and execute, 0444 lets everyone read. The payload's own flag decides which
    // files can be executed.
    fs::permissions(path, file.executable ? fs::perms(0555) : fs::perms(0444));
  }
  store::CatalogEntry entry{manifest.runtime_id, manifest.runtime_version, std::string(64, 'a'), manifest, dir.path()};
  auto healthy = manager::HealthGate().run(entry);
  EXPECT_TRUE(healthy) << healthy.error().message;
  // No byte code or anything else was written next to the payload.
  std::size_t files = 0;
  // Folders are walked but not counted: is_regular_file adds 1 for a file and 0 for anything else.
  // One extra file left by the probe makes the total differ from the number of payload files.
  for (const auto& found : fs::recursive_directory_iterator(dir.path())) files += found.is_regular_file();
  EXPECT_EQ(files, stand_in->files.size());
}

INSTANTIATE_TEST_SUITE_P(Bundled, StandIn, ::testing::ValuesIn(devkit::kBundledRuntimes),
                         [](const ::testing::TestParamInfo<devkit::BundledRuntime>& info) {
                           // googletest allows letters, digits and underscores in the name of a
                           // parameterised test, so the hyphens are replaced:
                           // qor-service-windows-arm64 becomes qor_service_windows_arm64.
                           std::string name;
                           for (char c : info.param.runtime_id) name += (c == '-') ? '_' : c;
                           return name;
                         });

// Both sides are maps from path to content. Comparing them whole catches a missing file, an extra
// one and changed bytes at once, and for a runtime that must not carry the engine the expected map
// is empty.
TEST(StandIns, OnlyTheServiceRuntimeCarriesTheEngineWithEveryFileOfIt) {
  const auto sources = real_sources();
  std::map<std::string, std::string> engine;
  // The engine's paths are relative to its own folder, so the prefix is added here to make them
  // comparable with the paths in a payload.
  for (const auto& file : sources.engine) engine[std::string(devkit::kEngineFolder) + file.path] = file.content;
  ASSERT_TRUE(engine.contains(std::string(devkit::kEngineAppPath)));
  ASSERT_GT(engine.size(), 1u) << "app.py starts the parts beside it";
  const std::map<std::string, std::string> none;
  for (const auto& runtime : devkit::kBundledRuntimes) {
    auto stand_in = devkit::make_stand_in(runtime, sources);
    ASSERT_TRUE(stand_in);
    std::map<std::string, std::string> carried;
    for (const auto& file : stand_in->files) {
      if (file.path.starts_with(devkit::kEngineFolder)) carried[file.path] = file.content;
    }
    const bool service = runtime.runtime_id == "qor-service-windows-arm64";
    EXPECT_EQ(carried, service ? engine : none) << runtime.runtime_id;
  }
}

// The folder mixes files that belong to the engine with two that do not: the byte code under
// __pycache__ and the README. An empty __init__.py still counts as a file of the engine.
TEST(StandIns, TheEngineIsEveryPythonFileOfItsFolderAndNeedsItsAppPy) {
  TempDir dir;
  dir.write("engine/app.py", "import standin\n");
  dir.write("engine/standin/__init__.py", "");
  dir.write("engine/standin/server.py", "# serves\n");
  dir.write("engine/standin/__pycache__/server.cpython-311.pyc", "byte code");
  dir.write("engine/README.md", "# not shipped\n");
  auto files = devkit::read_engine_files(dir / "engine");
  ASSERT_TRUE(files) << files.error().message;
  std::vector<std::string> paths;
  for (const auto& file : *files) paths.push_back(file.path);
  // The comparison is of vectors, so it fixes the order as well as the choice of files. The paths
  // are relative to the folder that was read, with forward slashes.
  EXPECT_EQ(paths, (std::vector<std::string>{"app.py", "standin/__init__.py", "standin/server.py"}));
  EXPECT_EQ(files->back().content, "# serves\n");

  // The other Python files stay in place, so the refusal is due to the missing app.py and not to
  // an empty folder.
  fs::remove(dir / "engine/app.py");
  auto without_entry = devkit::read_engine_files(dir / "engine");
  ASSERT_FALSE(without_entry);
  EXPECT_EQ(without_entry.error().message,
            (dir / "engine").string() + " holds no app.py, the file the engine launch starts");
}

TEST(StandIns, ARuntimeWithoutAStandInOrOffTheAllowlistIsRefused) {
  const auto sources = real_sources();
  auto caption = devkit::make_stand_in({"qor-caption-llm-windows-arm64", "1.0.0"}, sources);
  ASSERT_FALSE(caption);
  EXPECT_EQ(caption.error().message, "there is no development stand-in for qor-caption-llm-windows-arm64");
  auto unknown = devkit::make_stand_in({"qor-qnn248-windows-arm64", "1.0.0"}, sources);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "runtime qor-qnn248-windows-arm64@1.0.0 is not on the runtime manager's allowlist");
}

TEST(StandIns, AManifestOverItsSizeLimitIsRefusedWhenSigned) {
  auto stand_in = devkit::make_stand_in(devkit::kBundledRuntimes[0], real_sources());
  ASSERT_TRUE(stand_in) << stand_in.error().message;
  // 64,000 small files make a canonical manifest of about 9 MB, over its 4 MiB; their folder sorts
  // after every file of the runtime.
  for (int i = 0; i < 64000; ++i) {
    // The longest path, payload/zz/m639/f63999.bin, takes 26 characters and a terminating null,
    // which fits the buffer. Dividing by 100 puts 100 files in each of 640 folders, m000 to m639.
    char path[48];
    std::snprintf(path, sizeof path, "payload/zz/m%03d/f%05d.bin", i / 100, i);
    stand_in->manifest.files.push_back({path, 16384, std::string(64, 'e'), false});
    // The total grows with each entry so that it stays in step with the list: 64,000 files of
    // 16,384 bytes add 1,048,576,000. The refusal expected below is about the size of the manifest
    // text, not about this sum.
    stand_in->manifest.installed_bytes += 16384;
  }
  auto signed_runtime = devkit::sign_stand_in(std::move(*stand_in), test_key());
  ASSERT_FALSE(signed_runtime);
  // The pattern must match the whole message. The actual byte count is left open because it
  // changes with the runtime's own files, while the limit, 4 MiB or 4,194,304 bytes, is fixed.
  EXPECT_THAT(signed_runtime.error().message,
              ::testing::MatchesRegex("canonical runtime manifest is [0-9]+ bytes and exceeds 4194304 bytes"));
}

// One signed set goes through both archive formats. Each package is written, inspected under the
// trusted key and compared with the manifest it was made from, and then the whole set goes into
// one baseline bundle, which is opened under the same key.
TEST(StandIns, PackagesInspectAndTheBaselineExtractsUnderTheirPublisher) {
  const auto set = signed_set(real_sources());
  const std::vector<formats::TrustedPublisher> trusted{
      {formats::publisher_key_id(test_key().public_key), test_key().public_key}};
  TempDir dir;
  // A file is identified by its digest together with its executable flag, so the same bytes count
  // twice if one runtime marks them executable and another does not. The bundle's count of unique
  // objects is held against this set.
  std::set<std::pair<std::string, bool>> distinct;
  for (const auto& runtime : set) {
    const fs::path package = dir / devkit::package_file_name(runtime.control.manifest);
    ASSERT_TRUE(devkit::write_runtime_package(package, runtime));
    auto inspected = formats::inspect_runtime_package(package, trusted);
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ(inspected->manifest_sha256, runtime.manifest_sha256);
    EXPECT_EQ(inspected->manifest, runtime.control.manifest);
    for (const auto& file : runtime.control.manifest.files) distinct.emplace(file.sha256, file.executable);
  }
  // The loop above has already written the first runtime's package under this name, so the second
  // write finds the path in use and must fail.
  EXPECT_FALSE(devkit::write_runtime_package(dir / devkit::package_file_name(set[0].control.manifest), set[0]))
      << "an existing package is never overwritten";

  const fs::path bundle = dir / devkit::kBaselineFileName;
  ASSERT_TRUE(devkit::write_baseline_bundle(bundle, set));
  // The bundle has to pass the input check first, because opening takes the checked input and not
  // the path.
  auto input = formats::check_bundle_input(bundle, formats::kBaselineEntryLimit);
  ASSERT_TRUE(input) << input.error().message;
  auto opened = formats::open_baseline_bundle(*input, trusted);
  ASSERT_TRUE(opened) << opened.error().message;
  // One receipt for each runtime shows that all of them were authenticated, even though their
  // shared files are stored together.
  ASSERT_EQ(opened->authenticated_receipts.size(), set.size());
  // Content the runtimes share (launcher, bootstrap, common stubs) is stored once.
  EXPECT_EQ(opened->unique_objects.size(), distinct.size());
}

// The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores and must differ between cases.
struct VersionCase {
  std::string name;
  std::string text;
  bool valid;
};

class VersionResource : public ::testing::TestWithParam<VersionCase> {};

// The test looks at whether a resource is produced for the text, not at the bytes in it.
TEST_P(VersionResource, TakesFourPartsOfSixteenBitsEach) {
  auto file = devkit::version_resource_file(GetParam().text);
  EXPECT_EQ(file.has_value(), GetParam().valid);
}

// The cases sit on both sides of each limit: 65535 is the largest value of sixteen bits and 65536
// the first that no longer fits. A trailing dot, as in "2.49.40.", leaves three numbers and an
// empty fourth part, which is refused as well.
INSTANTIATE_TEST_SUITE_P(Versions, VersionResource,
                         ::testing::Values(VersionCase{"Qnn24940", "2.49.40.0", true},
                                           VersionCase{"Largest", "65535.65535.65535.65535", true},
                                           VersionCase{"ThreeParts", "2.49.40", false},
                                           VersionCase{"FiveParts", "2.49.40.0.1", false},
                                           VersionCase{"TrailingDot", "2.49.40.", false},
                                           VersionCase{"PartOverSixteenBits", "65536.0.0.0", false},
                                           VersionCase{"NotDigits", "2.49.x.0", false},
                                           VersionCase{"Empty", "", false}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::test
