// The LoRA converter driven like a user in the real window, against the stand-in engine and the
// development resource folder's stand-in converter: Manage Models, the LoRAs tab, Convert LoRA,
// a generated Z-Image source picked through the dialog answers, then Convert & Install, which
// saves, signs, verifies and installs the package; the tab then lists the LoRA as verified.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/webview/lora_window_fixture.hpp"
#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

namespace fs = std::filesystem;
using namespace studio_test;
using QorvaneLoraConverter = StudioWindowTest;

// Clicks through the LoRA converter from a page script, then judges the JSON report that script
// returns and the files on disk. The script takes a snapshot at each stage into one object, and
// its waits have time limits, so a stage that stalls is reported as what the page showed instead.
// The C++ half must write the source and the dialog answers before it opens the window, because
// the clicks use those answers in order. Its later checks lean on the earlier ones, as the package
// name, folder and library row come from the source's file name.
constexpr std::string_view kConverterScript = R"js(
  const out = {};
  const shown = (id) => !$(id).hidden;
  // Once the engine's models are in, the start-up has settled.
  await until(() => document.querySelector("#modelList .model-family"), 240000);
  $("openModelManager").click();
  await until(() => shown("modelManager"), 30000);
  $("modelManagerTabLora").click();
  out.emptyTab = await until(() => shown("loraPackageInstaller") &&
    $("modelManagerList").textContent === "No signed LoRA packages are installed.", 30000) ? "empty" : $("modelManagerList").textContent;

  $("openLoraConverter").click();
  // The converter has read its targets once it hands focus to Choose Safetensors.
  out.opened = await until(() => shown("loraConverterDialog") && document.activeElement === $("chooseLoraSource"), 30000) ? true : document.activeElement?.id;
  $("chooseLoraSource").click();
  await until(() => shown("loraSourceSummary") && !$("chooseLoraSource").disabled, 60000);
  out.source = {
    name: $("loraConversionName").value,
    packageId: $("loraConversionPackageId").value,
    version: $("loraConversionVersion").value,
    models: $("loraConversionModels").textContent,
    line: $("loraConversionResult").textContent,
  };
  out.convertEnabled = !$("convertLoraSource").disabled;

  $("convertLoraSource").click();
  out.running = $("cancelLoraConversion").disabled;
  const lead = "Converted, signed, verified, and installed: ";
  await until(() => { const line = $("loraConversionResult"); return line.textContent.startsWith(lead) || line.classList.contains("error"); }, 240000);
  out.result = $("loraConversionResult").textContent;
  out.progress = { stage: $("loraConversionStage").textContent, percent: $("loraConversionPercent").textContent };
  out.done = { label: $("cancelLoraConversion").textContent, focused: document.activeElement === $("cancelLoraConversion") };

  $("cancelLoraConversion").click();
  out.closed = $("loraConverterDialog").hidden;
  await until(() => document.querySelector(".lora-library-row[data-installation='ember-fire'] .status-badge")?.textContent === "Verified", 30000);
  out.rows = [...document.querySelectorAll("#modelManagerList .lora-library-row")].map((r) => ({
    installation: r.dataset.installation,
    title: r.querySelector(".lora-row-head strong")?.textContent,
    status: r.querySelector(".status-badge")?.textContent,
  }));
  out.counter = document.querySelector("[data-model-manager-count='lora']").textContent;
  await sleep(300);
  return JSON.stringify(out);
)js";

TEST_F(QorvaneLoraConverter, ConvertAndInstallFromTheLorasTabListsTheConvertedLoraVerified) {
  // The file name is part of the test: the form turns "Ember Fire.safetensors" into the name
  // "Ember Fire" and the package id "ember-fire", and the row and title checks below expect
  // exactly those.
  const fs::path source = tmp / "sources/Ember Fire.safetensors";
  ASSERT_TRUE(write_zimage_source(source));
  // write_zimage_source creates only the source's own parent folder, so the folder that the save
  // answer points into is made here.
  fs::create_directories(tmp / "out");
  // The source Choose Safetensors picks, then where Convert & Install saves the package.
  const auto answers =
      tmp.write("dialog-answers.txt", source.string() + "\n" + (tmp / "out/ember-fire").string() + "\n");

  // A fatal assertion inside open only returns from open. Without this wrapper the test would run
  // on and dereference page.json with no report to read.
  ASSERT_NO_FATAL_FAILURE(open({.name = "lora-converter",
                                .page_script = kConverterScript,
                                .prepare = [&](const test::TempDir&, platform::Environment& env) {
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                }}));
  const json::Value& report = *page.json;
  // The report's text is streamed into the checks, so one failure shows every stage and not just
  // the value that differed.
  const std::string& seen = page.text;

  // json_at yields compact JSON, so a string keeps its quotes here, while text_at below gives the
  // bare text. Had the list read differently, the script would have put its actual text in place
  // of "empty".
  EXPECT_EQ(json_at(report, {"emptyTab"}), R"("empty")") << seen;
  // On a timeout this holds the id of the element that had focus instead of true.
  EXPECT_EQ(json_at(report, {"opened"}), "true") << seen;
  // The form proposes from the file name and offers the one Z-Image target.
  EXPECT_EQ(json_at(report, {"source"}),
            R"({"name":"Ember Fire","packageId":"ember-fire","version":"1.0.0",)"
            R"("models":"Compatible with Stand-in Z-Image Turbo 512","line":"Ready to convert. Review the detected name and trigger if needed."})")
      << seen;
  // Fatal, since a click on a disabled button does nothing and every check after this one would
  // then fail for that reason alone.
  ASSERT_EQ(json_at(report, {"convertEnabled"}), "true") << seen;
  // The script reads this straight after the click with no await between, so Cancel has to be
  // disabled by the click handler itself, before any of its asynchronous work finishes.
  EXPECT_EQ(json_at(report, {"running"}), "true") << seen;

  // rfind from position 0 can match only at the start, so 0 means the line begins with this text;
  // what follows the name is left open. The script's wait also ends when the line turns into an
  // error, and that error's text then appears here.
  EXPECT_EQ(text_at(report, {"result"}).rfind("Converted, signed, verified, and installed: Ember Fire. ", 0), 0u) << seen;
  EXPECT_EQ(json_at(report, {"progress"}), R"({"stage":"Installed and Ready","percent":"100%"})") << seen;
  // Done is the Cancel button relabelled: the script reads both from cancelLoraConversion and then
  // clicks it to close the dialog.
  EXPECT_EQ(json_at(report, {"done"}), R"({"label":"Done","focused":true})") << seen;
  // The save answer was "out/ember-fire" with no extension, so the program has to add .qorlora
  // itself.
  EXPECT_TRUE(fs::is_regular_file(tmp / "out/ember-fire.qorlora"));
  EXPECT_TRUE(fs::is_directory(tmp / "root/data/managed-loras/ember-fire"));

  // Done closes the converter; the tab lists the one LoRA, verified.
  EXPECT_EQ(json_at(report, {"closed"}), "true") << seen;
  // The whole array is compared, so an extra row fails as well as a wrong one. The keys stand in
  // the order of the script's object literal.
  EXPECT_EQ(json_at(report, {"rows"}), R"([{"installation":"ember-fire","title":"Ember Fire","status":"Verified"}])")
      << seen;
  EXPECT_EQ(text_at(report, {"counter"}), "1") << seen;

  expect_drawn_then_close("lora-converter");
}

}  // namespace
}  // namespace qor::app::webview
