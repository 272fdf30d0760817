// The LoRA conversion commands in the real program: the page lists the targets from the stand-in
// engine, picks a generated Z-Image source through the dialog answers, converts it with the
// development resource folder's stand-in converter while listening to the progress events, sees a
// poisoned converter run fail without leaving anything, the same source convert at once after, and
// the converted package install from the review the conversion left and join the library.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/webview/lora_window_fixture.hpp"
#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/runtime/armored.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

namespace fs = std::filesystem;
using namespace studio_test;
using QorvaneLoraConversion = StudioWindowTest;

constexpr std::string_view kLoraConversionPageScript = R"js(
  const out = {};
  out.engine = await waitForEngine();
  const events = [];
  await window.__QOR__.listen("lora-conversion-progress", (event) => {
    events.push(typeof event.payload === "string" ? JSON.parse(event.payload) : event.payload);
  });
  const targets = await callCommand("get_lora_conversion_targets");
  out.target = targets.ok ? targets.value.targets.find((t) => t.modelId === "z-image-turbo-512") : targets;
  const picked = await callCommand("pick_lora_conversion_source");
  out.token = picked.ok ? picked.value.token : picked.error;
  out.candidateFamily = picked.ok ? picked.value.candidateFamily : null;
  const request = (loraId) => ({ request: { sourceToken: out.token, modelIds: ["z-image-turbo-512"], loraId,
    loraVersion: "1.0.0", displayName: "Ember Fire", triggers: ["ember"], useTriggerByDefault: true } });
  out.poisoned = await callCommand("convert_lora_source", request("bad-ember"));
  out.converted = await callCommand("convert_lora_source", request("ember-fire"));
  // Events may still be on their way when an answer arrives: the good run's are those from its
  // "validate-source" point to its "installing" point.
  await until(() => events.some((e) => e.stage === "installing"), 30000);
  await sleep(300);
  const run = events.slice(events.map((e) => e.stage).lastIndexOf("validate-source"));
  out.percents = run.map((e) => e.percent);
  out.first = run[0];
  out.last = run[run.length - 1];
  out.again = await callCommand("convert_lora_source", request("ember-fire"));
  // The converted package installs under the review the conversion left.
  out.installed = await callCommand("install_lora_bundle", { reviewToken: out.converted.ok ?
    out.converted.value.installReviewToken : "", licenseAcknowledged: true, deletePackageAfterInstall: false });
  out.listed = await callCommand("get_managed_loras", {});
  out.offered = await callCommand("get_loras_for_models", { models: ["z-image-turbo-512"] });
  return JSON.stringify(out);
)js";

TEST_F(QorvaneLoraConversion, AZImageSourceConvertsToAVerifiedPackageReadyForReview) {
  const fs::path source = tmp / "sources/Ember Fire.safetensors";
  ASSERT_TRUE(write_zimage_source(source));
  fs::create_directories(tmp / "out");
  // Picked, then the poisoned run's destination, then the good one's, both without an extension.
  const auto answers = tmp.write("dialog-answers.txt", source.string() + "\n" + (tmp / "out/bad").string() + "\n" +
                                                           (tmp / "out/ember").string() + "\n");

  ASSERT_NO_FATAL_FAILURE(open({.name = "lora-conversion",
                                .page_script = kLoraConversionPageScript,
                                .prepare = [&](const test::TempDir&, platform::Environment& env) {
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                  env.set("QOR_TEST_CONVERTER_MODE", "non-finite@bad-ember");
                                }}));
  const json::Value& report = *page.json;
  const std::string seen = json::to_compact(report);

  EXPECT_EQ(json_at(report, {"target", "candidateFamily"}), R"("zimage-turbo-512")") << seen;
  EXPECT_EQ(json_at(report, {"target", "rankClass"}), "16") << seen;
  // The page writes whole numbers without a fraction.
  EXPECT_EQ(json_at(report, {"target", "minimumScale"}), "0") << seen;
  EXPECT_EQ(json_at(report, {"target", "maximumScale"}), "1") << seen;
  EXPECT_TRUE(std::regex_match(text_at(report, {"token"}), std::regex("[0-9a-f]{64}"))) << seen;
  EXPECT_EQ(json_at(report, {"candidateFamily"}), R"("zimage-turbo-512")") << seen;

  // The poisoned run leaves no package and no work folder behind.
  EXPECT_EQ(json_at(report, {"poisoned", "ok"}), "false") << seen;
  EXPECT_NE(text_at(report, {"poisoned", "error"}).find("A converted LoRA factor contains a non-finite FP16 value."),
            std::string::npos)
      << seen;
  EXPECT_FALSE(fs::exists(tmp / "out/bad.qorlora"));
  EXPECT_FALSE(fs::exists(tmp / "out/bad"));
  const fs::path state = tmp / "root/data/state";
  EXPECT_TRUE(fs::is_empty(state / "lora-conversion-staging"));

  // The good run: the package at the path with the extension added, read back under the local key.
  ASSERT_EQ(json_at(report, {"converted", "ok"}), "true") << seen;
  const fs::path written = tmp / "out/ember.qorlora";
  auto package = formats::inspect_lora_package(written, formats::TrustedPublisherSet{});
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(text_at(report, {"converted", "value", "manifestSha256"}), formats::lora_sha256_hex(*package)) << seen;
  auto key = formats::load_local_signing_key(state / "local-lora-publisher.key");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(formats::publisher_key_id(key->public_key), package->manifest.publisher_key_id);
  EXPECT_EQ(text_at(report, {"converted", "value", "publisherKeyId"}), package->manifest.publisher_key_id) << seen;
  struct stat key_file {};
  ASSERT_EQ(::lstat((state / "local-lora-publisher.key").c_str(), &key_file), 0);
  EXPECT_EQ(key_file.st_mode & 07777, 0600u);
  EXPECT_EQ(json_at(report, {"converted", "value", "factorCount"}), "210") << seen;
  EXPECT_EQ(json_at(report, {"converted", "value", "stagingCleanupComplete"}), "true") << seen;
  EXPECT_EQ(json_at(report, {"converted", "value", "outputName"}), R"("ember.qorlora")") << seen;
  EXPECT_TRUE(std::regex_match(text_at(report, {"converted", "value", "installReviewToken"}), std::regex("[0-9a-f]{64}")))
      << seen;
  EXPECT_TRUE(fs::is_empty(state / "lora-conversion-staging"));

  // Every point of the run, in order: one per converted factor between 8 and 72.
  std::string percents = "[2,8";
  for (int c = 1; c <= 210; ++c) percents += "," + std::to_string(10 + c * 60 / 210);
  percents += ",72,80,84,94,94,96]";
  EXPECT_EQ(json_at(report, {"percents"}), percents) << seen;
  EXPECT_EQ(json_at(report, {"first"}),
            R"({"completed":0,"label":"Validating source","percent":2,"schemaVersion":1,"stage":"validate-source","total":0})")
      << seen;
  EXPECT_EQ(json_at(report, {"last"}),
            R"({"completed":0,"label":"Preparing secure installation","percent":96,"schemaVersion":1,"stage":"installing","total":0})")
      << seen;

  // The conversion consumed its grant.
  EXPECT_EQ(json_at(report, {"again", "ok"}), "false") << seen;
  EXPECT_NE(text_at(report, {"again", "error"}).find("The private LoRA source grant expired. Choose it again."),
            std::string::npos)
      << seen;

  // Installed from the conversion's review token, named after the written file.
  EXPECT_EQ(json_at(report, {"installed", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(report, {"installed", "value", "installationId"}), R"("ember")") << seen;
  EXPECT_EQ(json_at(report, {"installed", "value", "validated"}), "true") << seen;
  EXPECT_EQ(json_at(report, {"installed", "value", "files"}), "421") << seen;
  EXPECT_TRUE(fs::is_directory(tmp / "root/data/managed-loras/ember"));
  // The library lists it verified and offers it for the model it was converted for.
  const json::Value* rows = member(report, {"listed", "value", "loras"});
  ASSERT_TRUE(rows && rows->if_array() && rows->if_array()->size() == 1u) << seen;
  EXPECT_EQ(json_at(rows->if_array()->front(), {"installationId"}), R"("ember")") << seen;
  EXPECT_EQ(json_at(rows->if_array()->front(), {"verified"}), "true") << seen;
  const json::Value* offered = member(report, {"offered", "value", "lorasByModel", "z-image-turbo-512"});
  ASSERT_TRUE(offered && offered->if_array() && offered->if_array()->size() == 1u) << seen;
  EXPECT_EQ(json_at(offered->if_array()->front(), {"installationId"}), R"("ember")") << seen;

  expect_drawn_then_close("lora-conversion");
}

}  // namespace
}  // namespace qor::app::webview
