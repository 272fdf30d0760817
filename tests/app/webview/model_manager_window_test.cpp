// The Model Manager in the real window on a private Xvfb display, against the stand-in engine the
// studio starts itself: Manage Models lists the engine's image models by family and a ticked
// Favorite is saved through the engine; https addresses, the licence link of a package among
// them, go to the desktop's opener (the test hooks' log) while the page stays on the app.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "app/webview/studio_window_test.hpp"
#include "formats/model_package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneModelManager = StudioWindowTest;

// Opens Manage Models once the engine's models are in, reads the Images list, and ticks Favorite
// on the stand-in sketch model.
constexpr std::string_view kFavoriteScript = R"js(
  const out = {};
  await until(() => document.querySelector("#modelList .model-family"), 240000);
  $("openModelManager").click();
  await until(() => !$("modelManager").hidden && document.querySelector("#modelManagerList .manager-family"), 30000);
  out.families = [...document.querySelectorAll("#modelManagerList .manager-family")].map((family) => ({
    label: family.querySelector(".manager-family-header strong").textContent,
    count: family.querySelector(".manager-family-header small").textContent,
    rows: [...family.querySelectorAll(".manager-row")].map((row) => row.dataset.model),
  }));
  out.images = document.querySelector("[data-model-manager-count='image']").textContent;
  document.querySelector("#modelManagerList .manager-family-header").click();
  const row = document.querySelector(".manager-row[data-model='qor-sketch']");
  row.querySelector(".manager-row-header").click();
  // Other notices (the storage state, for one) may come and go meanwhile: every toast is kept.
  const toasts = [];
  new MutationObserver(() => toasts.push($("toast").textContent)).observe($("toast"), { childList: true, characterData: true, subtree: true });
  row.querySelector("[data-focus-key='favorite:qor-sketch']").click();
  out.toast = (await until(() => toasts.find((text) => text === "Model preference saved"), 30000)) || toasts.join(" | ");
  out.badge = await until(() => document.querySelector(".manager-row[data-model='qor-sketch'] .status-badge")?.textContent === "Favorite" && "Favorite", 10000);
  const models = await callCommand("get_models", {});
  out.stored = models.ok && models.value.models["qor-sketch"].favorite;
  await sleep(300);
  return JSON.stringify(out);
)js";

// Chooses the package (the answer file names it), tries to leave the app in place, once for an
// https address and once for a plain http one, and hands back where its licence link stands.
constexpr std::string_view kLicenceScript = R"js(
  const out = {};
  // Once the engine's models are in, the start-up has settled.
  await until(() => document.querySelector("#modelList .model-family"), 240000);
  $("openModelManager").click();
  $("chooseModelPackage").click();
  await until(() => !$("modelPackageReview").hidden, 120000);
  const link = document.querySelector("#modelPackageLicense a");
  out.link = link && { href: link.getAttribute("href"), rel: link.rel, target: link.target };
  location.href = "https://example.com/elsewhere";
  await sleep(500);
  location.href = "http://example.com/plain";
  await sleep(1000);
  out.location = location.href;
  if (link) {
    const box = link.getBoundingClientRect();
    out.x = Math.round(box.left + box.width / 2);
    out.y = Math.round(box.top + box.height / 2);
  }
  return JSON.stringify(out);
)js";

TEST_F(QorvaneModelManager, ManageModelsListsTheEnginesImageModelsByFamilyAndSavesAFavorite) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "model-manager", .page_script = kFavoriteScript}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  // The stand-in's two Torch Media image models share their family, its Z-Image model has its
  // own, and so have its hidden converter-family graphs (the Model Manager lists hidden models);
  // its video model is on no tab. A family's count names its hidden models.
  ASSERT_TRUE(member(report, {"families"})) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"families"})),
            R"([{"label":"Krea 2","count":"5 models · 5 hidden","rows":["krea2-realism-ns-scale08-1024",)"
            R"("krea2-realism-ns-scale08-512","krea2-realism-scale08-1024","krea2-realism-scale08-512",)"
            R"("krea2-turbo-512"]},{"label":"FLUX.2","count":"1 model · 1 hidden","rows":["flux2-klein-9b-npu"]},)"
            R"({"label":"Z-Image","count":"1 model","rows":["z-image-turbo-512"]},)"
            R"({"label":"Torch Media","count":"2 models","rows":["qor-gradient","qor-sketch"]}])")
      << seen;
  EXPECT_EQ(text_at(report, {"images"}), "9") << seen;
  EXPECT_EQ(text_at(report, {"toast"}), "Model preference saved") << seen;
  EXPECT_EQ(text_at(report, {"badge"}), "Favorite") << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"stored"})), "true") << seen;

  expect_drawn_then_close("model-manager");
}

TEST_F(QorvaneModelManager, AnHttpsLicenceLinkGoesToTheOpenerAndThePageStaysOnTheApp) {
  test::ModelPackageFixture package;
  const auto path = tmp.write("licensed.qormodel", test::forge_zip(package.entries()));
  const auto answers = tmp.write("dialog-answers.txt", path.string() + "\n");
  const auto opened = tmp / "opened.txt";

  ASSERT_NO_FATAL_FAILURE(open({.name = "licence-link",
                                .page_script = kLicenceScript,
                                .prepare = [&](const test::TempDir&, platform::Environment& env) {
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                  env.set("QORVANE_TEST_OPENER_LOG", opened.string());
                                }}));
  const json::Value& report = *page.json;
  const std::string seen = page.text;

  ASSERT_TRUE(member(report, {"link"})) << seen;
  EXPECT_EQ(json::to_compact(*member(report, {"link"})),
            R"({"href":"https://example.com/license","rel":"noreferrer noopener","target":"_blank"})")
      << seen;
  EXPECT_EQ(text_at(report, {"location"}), "qor-app://localhost/") << seen;
  EXPECT_EQ(test::read_file(opened), "url https://example.com/elsewhere\n");

  // A user's click on the licence link: the address goes to the opener, no window opens.
  ASSERT_GE(number_at(report, "x"), 0) << seen;
  ASSERT_EQ(click_window_at(display, "AI Qor Studio", 900, 640, number_at(report, "x"), number_at(report, "y")), 1);
  const std::string both = "url https://example.com/elsewhere\nurl https://example.com/license\n";
  for (int i = 0; i < 150 && test::read_file(opened) != both; ++i) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::read_file(opened), both);
  EXPECT_EQ(count_studio_windows(tmp, display), 1);

  EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();
}

}  // namespace
}  // namespace qor::app::webview
