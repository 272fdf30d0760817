/*
 * Tries the separate checks around a model install on real temporary folders: the licence
 * acceptance record, the free-space gate, the storage roots and the hard-link check that an
 * external Python script performs. Results go through text_of, which turns success into "ok" and a
 * failure into its message, so one exact sentence can be compared either way. The tests share no
 * state: each that touches files builds its own TempDir, and the link tests vary the script, the
 * inherited environment or the runtime folder inside a HardlinkCheckSettings before calling
 * check_package_hardlinks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

#include "app/models/hardlink_check.hpp"
#include "app/models/install_space.hpp"
#include "app/models/license_acceptance.hpp"
#include "formats/model_fixture.hpp"
#include "install_fixture.hpp"
#include "platform/layout.hpp"
#include "publisher_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::text_of;

// Root and home both lie below tmp, so paths derived from them stay out of the real home folder.
// The TempDir must outlive the use of the layout, which holds only paths.
platform::Layout layout_in(const TempDir& tmp) {
  return platform::layout_from_env({{"QORVANE_ROOT", (tmp / "root").string()}, {"HOME", (tmp / "home").string()}}, "")
      .value();
}

TEST(ModelInstallLicence, TheAcceptanceRecordIsPrettySortedJsonWithoutAFinalLineEnd) {
  auto manifest = test::golden_model_manifest();
  manifest.publisher_key_id = std::string(64, 'e');
  // The time is passed in rather than read from the clock, which is what allows an exact
  // comparison here.
  EXPECT_EQ(license_acceptance_text(manifest, 1700000000),
            "{\n"
            "  \"acceptedAtUnix\": 1700000000,\n"
            "  \"license\": {\n"
            "    \"file\": \"licenses/LICENSE.txt\",\n"
            "    \"name\": \"Apache-2.0\",\n"
            "    \"sourceUrl\": \"https://example.com/license\"\n"
            "  },\n"
            "  \"packageId\": \"qor-sketch-npu\",\n"
            "  \"packageVersion\": \"1.0.0+build_7\",\n"
            "  \"publisherKeyId\": \"" + std::string(64, 'e') + "\",\n"
            "  \"schemaVersion\": 1\n"
            "}");
}

TEST(ModelInstallLicence, TheAcceptanceRecordIsWrittenOnceThroughAPartialFile) {
  TempDir tmp;
  fs::create_directories(tmp / "staging");
  const auto manifest = test::golden_model_manifest();
  ASSERT_EQ(text_of(write_model_license_acceptance(tmp / "staging", manifest)), "ok");
  // This writer stamps the time itself, so only the text before the number can be fixed.
  EXPECT_TRUE(read_file(tmp / "staging" / kLicenseAcceptanceFile).starts_with("{\n  \"acceptedAtUnix\": "));
  EXPECT_FALSE(fs::exists(tmp / "staging/.qormodel-license-acceptance.json.partial"));
  EXPECT_EQ(text_of(write_model_license_acceptance(tmp / "staging", manifest)),
            "Model staging already contains a license acceptance record.");
  // With the record gone, only the leftover partial file stands in the way. "File exists" shows
  // that the partial must be newly created: an old one is neither overwritten nor reused.
  fs::remove(tmp / "staging" / kLicenseAcceptanceFile);
  tmp.write("staging/.qormodel-license-acceptance.json.partial", "leftover");
  EXPECT_EQ(text_of(write_model_license_acceptance(tmp / "staging", manifest)), "File exists");
}

TEST(ModelInstallSpace, TheSafetyMarginIsATwentiethButAtLeast512MiB) {
  TempDir tmp;
  const platform::Layout layout = layout_in(tmp);
  // Adding a margin of at least 512 MiB to a number 100 below the 64-bit maximum would wrap round
  // to a small sum that fits on the drive, so the size has to be refused before any comparison.
  EXPECT_EQ(text_of(model_install_size(layout, std::numeric_limits<std::uint64_t>::max() - 100)),
            "Install size exceeds the supported range.");
  auto free = available_disk_space(tmp.path());
  ASSERT_TRUE(free) << free.error().message;
  // More than the drive holds: the sentence names the required bytes and the margin.
  const std::uint64_t required = 21474836480ULL * 1024;
  // The request is 20 TiB, 21990232555520 bytes, and a twentieth of it is 1099511627776, well
  // above the 512 MiB floor, so the margin named is the division's result. The drive must have
  // less than 21 TiB free for this to be refused.
  const std::string refused = text_of(model_install_size(layout, required));
  EXPECT_TRUE(refused.starts_with("This package needs " + std::to_string(required) + " bytes plus " +
                                  std::to_string(required / 20) + " bytes of safety space, but only "))
      << refused;
  EXPECT_TRUE(refused.ends_with(" bytes are available on the model drive.")) << refused;
  // The models folder is created even though the request was refused.
  EXPECT_TRUE(fs::is_directory(layout.managed_models_dir));
  EXPECT_EQ(text_of(available_disk_space(tmp / "absent")).rfind("Could not determine free space for " +
                                                                 (tmp / "absent").string() + ": ", 0),
            0U);
}

TEST(ModelInstallSpace, StorageRootsAreMadeOwnerOnlyAndALinkedRootIsRefused) {
  TempDir tmp;
  const platform::Layout layout = layout_in(tmp);
  ASSERT_EQ(text_of(model_storage_roots(layout)), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(layout.qnn_compiled_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  TempDir other;
  const platform::Layout linked = layout_in(other);
  fs::create_directories(other / "elsewhere");
  fs::create_directories(linked.data_root);
  // The link leads to a real, usable folder, so the refusal is due to the link itself and not to a
  // broken path.
  fs::create_directory_symlink(other / "elsewhere", linked.managed_models_dir);
  EXPECT_EQ(text_of(model_storage_roots(linked)),
            "The model storage root is redirected or unsafe: " + linked.managed_models_dir.string());
}

TEST(ModelInstallHardlinks, ThePublisherChecksThatEachContextFileSharesItsArchiveEntry) {
  TempDir tmp;
  const HardlinkCheckSettings settings = test::publisher_check_settings(tmp);
  // Two parent_path calls climb from m/model/a_qairt_context.bin to m, the package folder that the
  // check takes.
  const fs::path model = tmp.write("root/data/managed-models/m/model/a_qairt_context.bin", "graph").parent_path().parent_path();
  fs::create_directories(tmp / "root/data/qnn-compiled/m/model");
  fs::create_hard_link(model / "model/a_qairt_context.bin", tmp / "root/data/qnn-compiled/m/model/a_qairt_context.bin");
  EXPECT_EQ(text_of(check_package_hardlinks(model, settings)), "ok");

  // The new file has the same path and the same five bytes but another inode, so a check that
  // compared contents would wrongly pass.
  fs::remove(tmp / "root/data/qnn-compiled/m/model/a_qairt_context.bin");
  tmp.write("root/data/qnn-compiled/m/model/a_qairt_context.bin", "graph");
  EXPECT_EQ(text_of(check_package_hardlinks(model, settings)),
            "The context file is not hard-linked to its archive entry: model/a_qairt_context.bin");
}

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
struct ScriptCase {
  std::string name;
  std::string script;
  std::string expected;
};

class ModelInstallHardlinkOutcome : public testing::TestWithParam<ScriptCase> {};

TEST_P(ModelInstallHardlinkOutcome, ReportsWhatThePublisherSaid) {
  TempDir tmp;
  HardlinkCheckSettings settings = test::publisher_check_settings(tmp, GetParam().script);
  // Planted for each case, though only the environment script looks for it: a variable carried by
  // the settings must still not reach the child process.
  settings.inherited.set("PYTHONPATH", (tmp / "elsewhere").string());
  fs::create_directories(tmp / "model");
  EXPECT_EQ(text_of(check_package_hardlinks(tmp / "model", settings)), GetParam().expected);
}

// The cases follow the order in which the message is chosen: trimmed stderr, then trimmed stdout,
// then the exit code. The first script prints to both streams, which proves that stderr wins. The
// environment script exits with 5 unless both of its conditions hold, so "ok" proves them
// together.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ModelInstallHardlinkOutcome,
    testing::Values(
        ScriptCase{"DiagnosticsFirst", "import sys\nprint('out')\nprint('  broken link \\n', file=sys.stderr)\nsys.exit(1)\n",
                   "broken link"},
        ScriptCase{"OutputWhenDiagnosticsAreBlank", "import sys\nprint('  only output  ')\nsys.exit(1)\n", "only output"},
        ScriptCase{"ExitStatusWhenBothAreBlank", "import sys\nsys.exit(3)\n",
                   "The package hardlink check failed (exit code: 3)."},
        ScriptCase{"TheEnvironmentIsCleaned",
                   "import os, sys\nsys.exit(0 if 'PYTHONPATH' not in os.environ and "
                   "os.environ.get('PYTHONDONTWRITEBYTECODE') == '1' else 5)\n",
                   "ok"}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

TEST(ModelInstallHardlinks, AMissingPublisherIsNamed) {
  TempDir tmp;
  HardlinkCheckSettings settings = test::publisher_check_settings(tmp);
  fs::remove(settings.runtime_folder().value() / "scripts/install-model-package.py");
  EXPECT_EQ(text_of(model_package_publisher_script(settings.runtime_folder())),
            "The atomic model package publisher is not installed.");
  // The folder is asked for through a callable, so an empty optional plays an absent runtime. The
  // sentence then speaks of the whole runtime, not of the script.
  settings.runtime_folder = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(text_of(check_package_hardlinks(tmp.path(), settings)),
            "AI Qor Studio's signed generation runtime is missing. Repair or reinstall the app.");
}

}  // namespace
}  // namespace qor::app::models
