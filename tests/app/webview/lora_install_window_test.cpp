// LoRA packages end to end in the real program with the stand-in engine it starts: a package made
// by qor-lora-devkit is picked through the test hooks' dialog answers, reviewed against the
// engine's installed models and installed under the engine's maintenance lease; the token is spent
// by the install, a second install of the same package is refused, and a cancelled dialog answers
// null. The installed folder on disk is then looked at directly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/webview/lora_window_fixture.hpp"
#include "app/webview/studio_window_test.hpp"
#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_picture.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneLoraInstall = StudioWindowTest;

// Runs the LoRA package commands from a page script and compares their answers with what separate
// tools and the disk say. One review token goes through three installs: refused without the
// license, accepted with it, then refused as spent. A second pick gets its own review, so its
// refusal concerns the installed package and not the token, and a third pick is cancelled. The
// test takes the manifest's bytes and digest from the package before the studio starts, and reads
// the installed folder after asking the studio to close.
constexpr std::string_view kLoraInstallPageScript = R"js(
  const call = callCommand;
  const out = {};
  out.engine = await waitForEngine();
  const install = (review, licenseAcknowledged, deletePackageAfterInstall) => call("install_lora_bundle", {
    reviewToken: review.ok && review.value ? review.value.reviewToken : "", licenseAcknowledged,
    deletePackageAfterInstall });
  out.review = await call("pick_lora_bundle", {});
  out.unlicensed = await install(out.review, false, true);
  out.install = await install(out.review, true, true);
  out.spent = await install(out.review, true, false);
  const second = await call("pick_lora_bundle", {});
  out.second = await install(second, true, false);
  out.cancelled = await call("pick_lora_bundle", {});
  return JSON.stringify(out);
)js";

// Runs a program of the test's own to its end; its standard output.
std::string run_tool(const test::TempDir& tmp, const std::string& name, const fs::path& program,
                     std::vector<std::string> args) {
  // No outcome means the program ran past its 120 seconds. The check below is non-fatal because
  // gtest's ASSERT macros need a void function, so callers go on with whatever output there was,
  // possibly none.
  auto outcome = run(tmp, name, program, std::move(args), platform::Environment::current(), 120s);
  EXPECT_TRUE(outcome && outcome->status.success()) << name << ": " << (outcome ? outcome->err : "timed out");
  return outcome ? outcome->out : "";
}

TEST_F(QorvaneLoraInstall, ThePickedPackageInstallsOnceAndTheReviewIsSpent) {
  const fs::path package = pack_ink_style(tmp / "packages");
  // pack_ink_style reports a failed devkit step without stopping and still returns the path, so
  // the test stops here if no package was made.
  ASSERT_TRUE(fs::is_regular_file(package));
  // The manifest entry's bytes and digest, as unzip and sha256sum see them.
  const std::string manifest = run_tool(tmp, "unzip", "/usr/bin/unzip", {"-p", package.string(), "qorlora/manifest.json"});
  const fs::path manifest_file = tmp.write("manifest.json", manifest);
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest. If the tool gave no output, substr(0, 64) of the empty string is just empty and does
  // not throw.
  const std::string manifest_sha256 = run_tool(tmp, "sha256sum", "/usr/bin/sha256sum", {manifest_file.string()}).substr(0, 64);
  // Two dialogs choose the package, the third is cancelled.
  const auto answers = tmp.write("dialog-answers.txt", package.string() + "\n" + package.string() + "\n\n");

  ASSERT_NO_FATAL_FAILURE(open({.name = "lora-install",
                                .page_script = kLoraInstallPageScript,
                                .prepare = [&](const test::TempDir&, platform::Environment& env) {
                                  // Only the picks use up answers, not the installs, so the
                                  // script's three picks match the three lines, the last of them
                                  // empty.
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                }}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;
  ASSERT_EQ(json_at(report, {"engine", "ok"}), "true") << seen;

  EXPECT_EQ(json_at(report, {"review", "value", "signatureValid"}), "true") << seen;
  // The fixture signs with a key it has just generated, so the signature holds while the publisher
  // is unknown.
  EXPECT_EQ(json_at(report, {"review", "value", "publisherTrusted"}), "false") << seen;
  EXPECT_EQ(json_at(report, {"review", "value", "compatibleModelIds"}), R"(["z-image-turbo-512"])") << seen;
  EXPECT_EQ(json_at(report, {"review", "value", "compatible"}), "true") << seen;
  EXPECT_EQ(text_at(report, {"review", "value", "manifestSha256"}), manifest_sha256) << seen;

  // The refusal must leave the review usable: the next install passes the same token with the
  // license accepted and is expected to succeed.
  EXPECT_EQ(text_at(report, {"unlicensed", "error"}), "Review and accept the LoRA license before installing.") << seen;
  EXPECT_EQ(json_at(report, {"install", "value", "installationId"}), R"("ink-style")") << seen;
  EXPECT_EQ(json_at(report, {"install", "value", "validated"}), "true") << seen;
  EXPECT_EQ(json_at(report, {"install", "value", "dormant"}), "false") << seen;
  // One more than the 420 factor files counted on disk below.
  EXPECT_EQ(json_at(report, {"install", "value", "files"}), "421") << seen;
  // This install did ask for the package to be deleted. Leaving it in place is a warning on a
  // successful install, and the second pick relies on the file still being there.
  EXPECT_EQ(json_at(report, {"install", "value", "packageDeleted"}), "false") << seen;
  EXPECT_EQ(text_at(report, {"install", "value", "packageDeleteWarning"}),
            "The original package was installed but left in place because Recycle Bin cleanup could not be bound "
            "to the reviewed file identity.")
      << seen;
  EXPECT_TRUE(fs::is_regular_file(package));
  EXPECT_EQ(text_at(report, {"spent", "error"}), "The LoRA-package review expired. Choose it again.") << seen;
  EXPECT_EQ(text_at(report, {"second", "error"}), "Ink Style.qorlora is already installed.") << seen;
  // A cancelled pick is a success with a null value, which is why the script's install helper
  // tests review.value before reading a token from it.
  EXPECT_EQ(json_at(report, {"cancelled"}), R"({"ok":true,"value":null})") << seen;
  EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();

  const fs::path loras = tmp / "root/data/managed-loras";
  // names_in lists dot names too, so a staging folder left behind would show up here.
  for (const auto& name : test::names_in(loras)) EXPECT_FALSE(name.starts_with(".staging-")) << name;
  const fs::path installed = loras / "ink-style";
  std::size_t factors = 0;
  // Adding the bool counts 1 for a regular file and 0 for anything else.
  for (const auto& entry : fs::directory_iterator(installed / "factors")) factors += entry.is_regular_file();
  EXPECT_EQ(factors, 420u);
  auto receipt = json::parse(test::read_file(installed / ".qorlora-install.json"));
  ASSERT_TRUE(receipt);
  auto signed_manifest = base64_decode(text_at(*receipt, {"signedManifest"}));
  ASSERT_TRUE(signed_manifest);
  // The receipt must hold the manifest byte for byte as unzip printed it; the same JSON written
  // out differently would fail.
  EXPECT_EQ(std::string(signed_manifest->begin(), signed_manifest->end()), manifest);
  const std::string acceptance = test::read_file(installed / ".qorlora-license-acceptance.json");
  // Each key must start after the one before it. Starting from 0 works for the first key too,
  // because the object's opening brace comes before it.
  std::size_t last = 0;
  for (const char* key : {"\"acceptedAtUnix\"", "\"license\"", "\"loraId\"", "\"loraVersion\"", "\"publisherKeyId\"",
                          "\"schemaVersion\""}) {
    const std::size_t at = acceptance.find(key);
    // Fatal, because npos is the largest size_t and would pass the order check below.
    ASSERT_NE(at, std::string::npos) << key << " in " << acceptance;
    EXPECT_GT(at, last) << key << " out of order in " << acceptance;
    last = at;
  }
}

}  // namespace
}  // namespace qor::app::webview
