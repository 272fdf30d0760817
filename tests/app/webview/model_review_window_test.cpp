// The model package commands in the real program: the picker's dialog answer comes from the test
// hooks' answer file, the review runs on a worker and reaches the page through the real bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "core/json_writer.hpp"
#include "formats/model_package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneModelReview = StudioWindowTest;

// Runs the model package commands through the page and checks what comes back. The page script
// makes four bridge calls one after another and returns their replies as one JSON object, which
// the test then reads by path. Both picker calls are identical, so their results differ only
// through the answer file, which makes the order of the calls matter. The last two calls use an
// install id that was never started.
constexpr std::string_view kModelReviewPageScript = R"(
  const out = {};
  out.review = await callCommand("pick_model_bundle", {});
  out.cancelled = await callCommand("pick_model_bundle", {});
  out.status = await callCommand("get_model_install_status", { installId: "unknown-install" });
  out.cancel = await callCommand("cancel_model_install", { installId: "unknown-install" });
  return JSON.stringify(out);
)";

TEST_F(QorvaneModelReview, ThePickerReviewsTheChosenPackageAndACancelAnswersNull) {
  test::ModelPackageFixture package;
  const auto path = tmp.write("chosen.qormodel", test::forge_zip(package.entries()));
  // The first dialog chooses the package, the second is cancelled.
  const auto answers = tmp.write("dialog-answers.txt", path.string() + "\n\n");
  // What sha256sum says of the package's manifest entry.
  const auto manifest = tmp.write("manifest.json", package.manifest_bytes());
  auto summed = run(tmp, "sha256sum", "/usr/bin/sha256sum", {manifest.string()}, platform::Environment::current(), 60s);
  ASSERT_TRUE(summed && summed->status.success());
  // sha256sum prints the 64 hex digits first and the file name after them, so only the digits are
  // kept.
  const std::string manifest_sha256 = summed->out.substr(0, 64);

  ASSERT_NO_FATAL_FAILURE(open({.name = "model-review",
                                .page_script = kModelReviewPageScript,
                                .prepare = [&](const test::TempDir&, platform::Environment& env) {
                                  // The studio's environment is built with this variable removed,
                                  // and prepare runs after that, so the value has to be set here.
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                }}));
  const json::Value& report = *page.json;
  const std::string seen = json::to_compact(report);

  EXPECT_EQ(json_at(report, {"review", "ok"}), "true") << seen;
  EXPECT_EQ(json_at(report, {"review", "value", "signatureValid"}), "true") << seen;
  // A valid signature from an untrusted publisher still leaves the install allowed, as the checks
  // below expect.
  EXPECT_EQ(json_at(report, {"review", "value", "publisherTrusted"}), "false") << seen;
  EXPECT_EQ(json_at(report, {"review", "value", "runtimeSupported"}), "true") << seen;
  EXPECT_EQ(json_at(report, {"review", "value", "installAllowed"}), "true") << seen;
  EXPECT_EQ(text_at(report, {"review", "value", "manifestSha256"}), manifest_sha256) << seen;
  EXPECT_EQ(text_at(report, {"review", "value", "manifest", "packageId"}), "fixture-model") << seen;
  // Comparing the whole reply shows that a cancelled dialog is a success carrying null, not an
  // error.
  EXPECT_EQ(json_at(report, {"cancelled"}), R"({"ok":true,"value":null})") << seen;
  EXPECT_EQ(json_at(report, {"status"}), R"({"ok":true,"value":{"active":false}})") << seen;
  // For an unknown id, asking the status succeeds with active false, while cancelling fails.
  EXPECT_EQ(json_at(report, {"cancel", "ok"}), "false") << seen;
  EXPECT_NE(text_at(report, {"cancel", "error"}).find("That model package installation is no longer active."),
            std::string::npos)
      << seen;
}

}  // namespace
}  // namespace qor::app::webview
