// The LoRA library end to end in the real program with the engine it starts: the family sample
// LoRA packed as "Ink Style.qorlora", picked and installed through the program, then listed,
// listed per model, verified, used by a generation (whose engine request carries the resolved record),
// uninstalled once the generation has ended, and refused afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"
#include "app/webview/lora_window_fixture.hpp"
#include "formats/lora/lora_package.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_picture.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneLoraLibrary = StudioWindowTest;

// Takes one installed LoRA through its whole life in a single page script: install, list, verify,
// generate, uninstall, and the refusals that follow. Each step needs the state left by the one
// before, so the order matters, and the LoRA id read from the listing feeds the generation
// requests. The script polls until the generation has ended before it uninstalls. The test
// inspects the package itself beforehand, so that the digest in the engine's request can be
// checked against a value the studio did not supply.
constexpr std::string_view kLibraryRun = R"js(
  const call = callCommand;
  const out = {};
  out.engine = await waitForEngine();
  const review = await call("pick_lora_bundle", {});
  out.installed = await call("install_lora_bundle", { reviewToken: review.ok && review.value ?
    review.value.reviewToken : "", licenseAcknowledged: true, deletePackageAfterInstall: false });
  out.listed = await call("get_managed_loras", {});
  out.byModel = await call("get_loras_for_models", { models: ["z-image-turbo-512", "z-image-turbo-512"] });
  out.tooMany = await call("get_loras_for_models", { models: Array(257).fill("z-image-turbo-512") });
  out.verified = await call("verify_installed_lora", { installationId: "ink-style" });
  const loraId = out.listed.ok && out.listed.value.loras.length ? out.listed.value.loras[0].loraId : "";
  const generation = (id) => ({ request: { model: "z-image-turbo-512", prompt: "ink on paper", steps: 1,
    loras: [{ installationId: "ink-style", loraId: id, scale: 1, useTrigger: false }] } });
  out.generated = await call("start_generation", generation(loraId));
  const status = await call("get_generation_status", {});
  out.request = status.ok ? status.value.request : null;
  out.otherLora = await call("start_generation", generation("another-lora"));
  // The uninstall waits for the generation to end: the engine holds no lease on a busy model.
  out.ended = false;
  for (let i = 0; i < 600; i++) {
    const now = await call("get_generation_status", {});
    if (now.ok && !now.value.workerActive && (now.value.queueItems || []).every(
        (item) => ["complete", "failed", "cancelled"].includes(item.status))) { out.ended = true; break; }
    await sleep(200);
  }
  out.uninstalled = await call("uninstall_managed_lora", { installationId: "ink-style" });
  out.listedAfter = await call("get_managed_loras", {});
  out.generatedAfter = await call("start_generation", generation(loraId));
  out.badId = await call("uninstall_managed_lora", { installationId: "-a" });
  return JSON.stringify(out);
)js";

TEST_F(QorvaneLoraLibrary, LoraLibraryListsVerifiesGeneratesWithAndUninstallsInTheRealProgram) {
  const fs::path package = pack_ink_style(tmp / "ink-style");
  // The packing helper uses non-fatal checks and returns a path even when a devkit step failed, so
  // any recorded failure ends the test here.
  ASSERT_FALSE(testing::Test::HasFailure());
  // The trusted set is empty, yet inspection is expected to succeed: an unknown publisher does not
  // make a package unreadable.
  auto inspected = formats::inspect_lora_package(package, formats::TrustedPublisherSet{});
  ASSERT_TRUE(inspected) << inspected.error().message;
  const std::string manifest_sha256 = formats::lora_sha256_hex(*inspected);
  const auto answers = tmp.write("dialog-answers.txt", package.string() + "\n");

  ASSERT_NO_FATAL_FAILURE(open({.name = "lora-library",
                                .page_script = kLibraryRun,
                                .prepare = [&](const test::TempDir&, platform::Environment& env) {
                                  // One answer is enough, as the script opens a single dialog.
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                }}));
  const json::Value& out = *page.json;
  const std::string& seen = page.text;
  ASSERT_EQ(json_at(out, {"engine", "ok"}), "true") << seen;
  // Fatal, because every later step names this installation.
  ASSERT_EQ(json_at(out, {"installed", "value", "installationId"}), R"("ink-style")") << seen;

  // The listing: one row, verified in full.
  const json::Value* rows = member(out, {"listed", "value", "loras"});
  // The pointers are tested before use, so a missing or differently shaped member fails here with
  // the report and is not dereferenced.
  ASSERT_TRUE(rows && rows->if_array()) << seen;
  ASSERT_EQ(rows->if_array()->size(), 1u) << seen;
  const json::Value& row = rows->if_array()->front();
  EXPECT_EQ(json_at(row, {"installationId"}), R"("ink-style")");
  EXPECT_EQ(json_at(row, {"verified"}), "true");
  EXPECT_EQ(json_at(row, {"files"}), "421");
  EXPECT_EQ(json_at(row, {"packageFileName"}), R"("Ink Style.qorlora")");
  // Keeps its JSON quotes, so it can be compared only with another json_at result, as it is
  // further down.
  const std::string lora_id = json_at(row, {"loraId"});

  // Per model: the model named twice is one member, its row read from the receipt alone.
  const json::Value* by_model = member(out, {"byModel", "value", "lorasByModel"});
  ASSERT_TRUE(by_model && by_model->if_object()) << seen;
  // The script asked for the same model twice; the answer has one member, not two.
  EXPECT_EQ(by_model->if_object()->size(), 1u) << seen;
  const json::Value* members = member(*by_model, {"z-image-turbo-512"});
  ASSERT_TRUE(members && members->if_array() && members->if_array()->size() == 1u) << seen;
  EXPECT_EQ(json_at(members->if_array()->front(), {"installationId"}), R"("ink-style")");
  // The same installation is verified in the listing above but not here, since this answer does
  // not check the files. A caller must not take this false as a sign of damage.
  EXPECT_EQ(json_at(members->if_array()->front(), {"verified"}), "false");
  // The script sends 257 copies of one model, one over the limit. The limit therefore applies to
  // the names as sent: with repeats merged first, this would be a single model and would pass.
  EXPECT_NE(text_at(out, {"tooMany", "error"}).find("Choose between 1 and 256 models for LoRA inventory."),
            std::string::npos)
      << seen;

  // This ok is the verdict inside the answer, separate from the ok that says the call itself
  // worked.
  EXPECT_EQ(json_at(out, {"verified", "value", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(out, {"verified", "value", "name"}), json_at(row, {"name"})) << seen;
  EXPECT_EQ(json_at(out, {"verified", "value", "version"}), json_at(row, {"version"})) << seen;
  EXPECT_EQ(json_at(out, {"verified", "value", "files"}), "421") << seen;

  // The generation is accepted and the engine's request carries the resolved record.
  EXPECT_EQ(json_at(out, {"generated", "ok"}), "true") << seen;
  // The page sent only a loras list, so _resolvedLoras was added on the program's side. The script
  // reads it from the status straight after the start.
  const json::Value* resolved = member(out, {"request", "_resolvedLoras"});
  ASSERT_TRUE(resolved && resolved->if_array() && resolved->if_array()->size() == 1u) << seen;
  const json::Value& record = resolved->if_array()->front();
  // json_at returns the string with its quotes, so they are added to the bare digest.
  EXPECT_EQ(json_at(record, {"manifestSha256"}), "\"" + manifest_sha256 + "\"");
  EXPECT_EQ(json_at(record, {"compatibleModel", "id"}), R"("z-image-turbo-512")");
  // The page's JSON reading makes the engine's 1.0 the number 1; the float on the wire to the
  // engine is StartGenerationTest's to show.
  EXPECT_EQ(json_at(record, {"scale"}), "1");
  EXPECT_EQ(json_at(record, {"loraId"}), lora_id);
  // The request names the right installation with a LoRA id that is not its own, so the
  // installation id alone is not enough to be accepted.
  EXPECT_NE(text_at(out, {"otherLora", "error"}).find("The selected LoRA no longer matches its installed package."),
            std::string::npos)
      << seen;

  // Once the generation has ended, the uninstall removes the folder and leaves no pending entry.
  EXPECT_EQ(json_at(out, {"ended"}), "true") << seen;
  EXPECT_EQ(json_at(out, {"uninstalled", "value", "receiptVerified"}), "true") << seen;
  EXPECT_EQ(json_at(out, {"uninstalled", "value", "installationId"}), R"("ink-style")") << seen;
  EXPECT_EQ(json_at(out, {"listedAfter", "value", "loras"}), "[]") << seen;
  // The request reuses the LoRA id read before the uninstall, the one accepted earlier, so the
  // only thing that changed is that the installation is gone.
  EXPECT_NE(text_at(out, {"generatedAfter", "error"}).find("The selected managed LoRA is missing or unsafe."),
            std::string::npos)
      << seen;
  // The id "-a" begins with a hyphen.
  EXPECT_NE(text_at(out, {"badId", "error"}).find("Select a valid installed LoRA."), std::string::npos) << seen;
  // Dot names are listed as well, so an empty set also rules out a folder still waiting under an
  // .uninstall-pending- name.
  EXPECT_TRUE(test::names_in(tmp / "root/data/managed-loras").empty());

  EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();
}

}  // namespace
}  // namespace qor::app::webview
