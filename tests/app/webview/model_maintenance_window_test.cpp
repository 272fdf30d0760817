// Model packages end to end in the real program with the engine it starts: two packages picked
// (through the test hooks' dialog answers) and installed under the engine's maintenance lease,
// then, in a second run after the test has broken a context link and changed a payload byte,
// repaired, verified and uninstalled to the Trash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"
#include "formats/model_kind_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneModelMaintenance = StudioWindowTest;

// What every run starts with: the wait for the engine, and an install of a review.
constexpr std::string_view kRunStart = R"js(
  const call = callCommand;
  const out = {};
  out.engine = await waitForEngine();
  const install = (installId, review) => call("install_model_bundle", {
    installId, reviewToken: review.ok && review.value ? review.value.reviewToken : "", licenseAcknowledged: true,
    deletePackageAfterInstall: false });
)js";

constexpr std::string_view kInstallRun = R"js(
  const npu = await call("pick_model_bundle", {});
  out.npu = await install("install-npu", npu);
  const cpu = await call("pick_model_bundle", {});
  out.cpu = await install("install-cpu", cpu);
  out.again = await install("install-again", npu);
  out.verify = await call("verify_installed_model", { modelId: "sketch-model" });
  out.invalid = await call("verify_installed_model", { modelId: "../x" });
  return JSON.stringify(out);
)js";

constexpr std::string_view kMaintenanceRun = R"js(
  out.repair = await call("repair_installed_model", { modelId: "sketch-model" });
  out.verifyCpu = await call("verify_installed_model", { modelId: "face-model" });
  out.uninstall = await call("uninstall_managed_model", { modelId: "sketch-model" });
  return JSON.stringify(out);
)js";

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One run of the studio on the test's root: the page's report, then a close as a user would, so
// the studio stops its engine before the next run starts one.
PageReport run_studio(const test::TempDir& tmp, const std::string& display, const std::string& name,
                      std::string_view script, const fs::path& answers) {
  const std::string page = std::string(kRunStart) + std::string(script);
  StudioWindow studio(tmp, display,
                      {.name = name,
                       .page_script = page,
                       .prepare = [&](const test::TempDir&, platform::Environment& env) {
                         env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                       }});
  if (!studio.started()) {
    PageReport failed;
    failed.problem = studio.spawn_error();
    return failed;
  }
  PageReport report = studio.report();
  EXPECT_TRUE(close_like_a_user(studio.process(), display)) << studio.err();
  return report;
}

TEST_F(QorvaneModelMaintenance, ModelMaintenanceInstallsRepairsVerifiesAndUninstallsInTheRealProgram) {
  const auto npu = tmp.write("sketch.qormodel", test::forge_zip(test::npu_model_package("sketch-model").entries()));
  const auto cpu = tmp.write("faces.qormodel", test::forge_zip(test::face_restore_package("face-model").entries()));
  const auto answers = tmp.write("dialog-answers.txt", npu.string() + "\n" + cpu.string() + "\n");

  PageReport first = run_studio(tmp, display, "model-install", kInstallRun, answers);
  ASSERT_TRUE(first.json) << first.problem;
  const json::Value& installed = *first.json;
  const std::string seen = first.text;
  ASSERT_EQ(json_at(installed, {"engine", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(installed, {"npu", "value", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(installed, {"npu", "value", "validated"}), "true") << seen;
  EXPECT_EQ(json_at(installed, {"cpu", "value", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(installed, {"cpu", "value", "validated"}), "true") << seen;
  EXPECT_NE(text_at(installed, {"again", "error"}).find("The private model-package review expired. Choose it again."),
            std::string::npos)
      << seen;
  EXPECT_EQ(json_at(installed, {"verify", "value", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(installed, {"verify", "value", "name"}), R"("Sketch")") << seen;
  EXPECT_EQ(json_at(installed, {"verify", "value", "version"}), R"("1.0.0+build_7")") << seen;
  EXPECT_NE(text_at(installed, {"invalid", "error"}).find("Select a valid installed model."), std::string::npos) << seen;

  const fs::path data = tmp / "root/data";
  const fs::path package = data / "managed-models/sketch-model";
  const fs::path context = package / "model/unet_qairt_context.bin";
  const fs::path archived = data / "qnn-compiled/sketch-model/model/unet_qairt_context.bin";
  EXPECT_TRUE(fs::is_regular_file(package / ".qormodel-install.json"));
  EXPECT_TRUE(fs::is_regular_file(package / ".qormodel-license-acceptance.json"));
  ASSERT_TRUE(fs::is_regular_file(archived));
  EXPECT_EQ(inode_of(context), inode_of(archived));

  // The context file loses its archive link; one payload byte of the CPU package changes.
  const std::string bytes = test::read_file(context);
  fs::remove(context);
  tmp.write(fs::relative(context, tmp.path()).string(), bytes);
  ASSERT_NE(inode_of(context), inode_of(archived));
  const fs::path weights = data / "managed-models/face-model/model.bin";
  std::string changed = test::read_file(weights);
  changed[10] = static_cast<char>(changed[10] ^ 1);
  tmp.write(fs::relative(weights, tmp.path()).string(), changed);

  PageReport second = run_studio(tmp, display, "model-maintenance", kMaintenanceRun, answers);
  ASSERT_TRUE(second.json) << second.problem;
  const json::Value& maintained = *second.json;
  const std::string seen2 = second.text;
  ASSERT_EQ(json_at(maintained, {"engine", "ok"}), "true") << seen2;
  EXPECT_EQ(json_at(maintained, {"repair", "value", "relinkedContexts"}), "1") << seen2;
  EXPECT_NE(text_at(maintained, {"verifyCpu", "error"}).find("Installed file failed verification: model.bin"),
            std::string::npos)
      << seen2;
  EXPECT_EQ(json_at(maintained, {"uninstall", "value", "recoverable"}), "true") << seen2;
  EXPECT_EQ(json_at(maintained, {"uninstall", "value", "cleanupWarning"}), "null") << seen2;

  // The package folder and its context archive lie in the Trash, each with its record; the
  // archive's context file is the repaired one, linked again.
  EXPECT_FALSE(fs::exists(fs::symlink_status(package)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "qnn-compiled/sketch-model")));
  const fs::path trash = tmp / "root/local/Trash";  // the portable root keeps the Trash too
  const auto trashed = names_in(trash / "files");
  ASSERT_EQ(trashed.size(), 2U) << trash;
  std::vector<ino_t> contexts;
  for (const auto& name : trashed) {
    EXPECT_TRUE(fs::is_regular_file(trash / "info" / (name + ".trashinfo"))) << name;
    contexts.push_back(inode_of(trash / "files" / name / "model/unet_qairt_context.bin"));
  }
  EXPECT_NE(contexts[0], 0U);
  EXPECT_EQ(contexts[0], contexts[1]);
}

}  // namespace
}  // namespace qor::app::webview
