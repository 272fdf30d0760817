// The LoRA package picker: the dialog it shows, the review it stores, and the verdict it gives
// from the package's runtime and the engine's installed image models.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/loras/lora_picker.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/lora_installed_fixture.hpp"
#include "formats/lora_package_fixture.hpp"
#include "support/error_text.hpp"
#include "support/lora_family_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"
#include "testhooks/dialogs_double.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;
using Kind = testhooks::ScriptedDialogs::Kind;

// Unlike a bare text lookup, this keeps the JSON quotes, so a string "null" and a real null stay
// apart. Expected strings therefore carry their own quotes.
std::string field_at(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found ? json::to_compact(*found) : "<absent>";
}

// A Z-Image LoRA with its exact interface, as an inspection of its package would give it.
formats::InspectedLoraPackage zimage_inspected() {
  // Starts from the general package fixture and replaces only what the verdict depends on with the
  // values of the model family, so the manifest matches the contract that the scene's engine
  // reports.
  LoraPackageFixture fixture;
  formats::InspectedLoraPackage package = inspected_lora_package(fixture);
  const formats::lora_bundle::Manifest family = family_lora_manifest("zimage-turbo-512");
  package.manifest.runtime = family.runtime;
  package.manifest.rank_class = family.rank_class;
  package.manifest.scale = family.scale;
  package.manifest.factors = family.factors;
  package.manifest.compatible_models = family.compatible_models;
  package.publisher_trusted = false;
  return package;
}

// One picker run with scripted surroundings. The callbacks read the package and the model list
// when they are called, so a test may change either up to its call of pick(). The directory is
// declared first because the chosen file is created in it.
struct PickerScene {
  TempDir dir;
  fs::path chosen = dir.write("Ink Style.qorlora", "package bytes");
  testhooks::ScriptedDialogs dialogs;
  loras::LoraPackageReviewStore store;
  formats::InspectedLoraPackage package = zimage_inspected();
  // By default one installed model accepts the package, so a test has to change something to get
  // another verdict.
  Result<json::Value> models = model_list({accepted_contract("z-image-turbo-512")});
  int engine_calls = 0;

  // Both callbacks capture this scene and are handed over for the length of the call. The
  // inspection ignores the path and returns the prepared package, which is why the chosen file may
  // hold any bytes.
  Result<json::Value> pick() {
    return loras::pick_lora_bundle(
        dialogs, store,
        [this](const app::engine::EngineRequest& request) -> Result<json::Value> {
          // Counted so that a test can prove the engine was not asked. The checks below it run
          // only when the picker does ask.
          ++engine_calls;
          EXPECT_EQ(request.endpoint, app::engine::EngineEndpoint::models);
          EXPECT_FALSE(request.body);
          return models;
        },
        [this](const fs::path&) -> Result<formats::InspectedLoraPackage> { return package; });
  }
};

TEST(LoraPicker, ReviewsTheChosenPackageAndStoresItUnderItsToken) {
  PickerScene scene;
  scene.dialogs.answer_path(Kind::open_file, scene.chosen);
  auto answer = scene.pick();
  ASSERT_TRUE(answer) << answer.error().message;

  // Exactly one dialog may open, and its request is compared as a whole, so any other option that
  // gets set also fails the test.
  ASSERT_EQ(scene.dialogs.requests().size(), 1u);
  platform::FileDialogRequest expected;
  expected.title = "Choose AI LoRA Package";
  expected.filters = {{"AI LoRA Package", {"qorlora"}}};
  EXPECT_EQ(std::get<platform::FileDialogRequest>(scene.dialogs.requests()[0].details), expected);

  // The token cannot be known beforehand, so it is read from the answer and put into the expected
  // text. If it were not a string, the empty fallback would make the comparison fail.
  const std::string token = answer->find("reviewToken")->if_string() ? *answer->find("reviewToken")->if_string() : "";
  const std::string text = json::to_compact(*answer);
  EXPECT_EQ(text, R"({"compatible":true,"compatibleModelIds":["z-image-turbo-512"],"dormant":false,)"
                  R"("incompatibleReason":null,"manifest":)" +
                      json::to_compact(scene.package.manifest.to_json_value()) + R"(,"manifestSha256":")" +
                      formats::lora_sha256_hex(scene.package) +
                      R"(","packageFileName":"Ink Style.qorlora","publisherTrusted":false,)"
                      R"("qualificationStatus":"verified","reviewToken":")" +
                      token + R"(","runtimeSupported":true,"signatureValid":true})");
  // The token must lead back to the very path and package that were reviewed, since a later step
  // has only the token to go by.
  auto review = scene.store.take_lora_package_review(token);
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(review->package_path, scene.chosen);
  EXPECT_EQ(review->package, scene.package);
}

TEST(LoraPicker, TheVerdictFollowsTheRuntimeThenTheInterface) {
  // The verdict fields hold compact JSON text, in the form in which field_at returns them.
  struct Case {
    std::string name;
    std::function<void(PickerScene&)> arrange;
    std::string compatible, ids, dormant, reason, runtime;
  };
  const std::string runtime_reason = R"("This app does not include the exact runtime required by this LoRA package.")";
  const std::string interface_reason = R"("This LoRA does not declare an app-supported model interface.")";
  // An unsupported runtime decides first and hides the matching model. With a supported runtime
  // and no installed model, a supported interface still counts as compatible but dormant: true,
  // [], true, null. Without such an interface it is incompatible, for the interface reason. An
  // engine answer that lacks the models object is treated like an empty list, not as an error.
  const std::vector<Case> cases = {
      {"runtime not run here, though an installed model would accept the interface",
       [](PickerScene& s) { s.package.manifest.runtime.version = "9"; }, "false", "[]", "true", runtime_reason,
       "false"},
      {"no installed model, a supported interface declared",
       [](PickerScene& s) { s.models = model_list({}); }, "true", "[]", "true", "null", "true"},
      {"no installed model and no supported interface declared",
       [](PickerScene& s) {
         s.models = model_list({});
         s.package.manifest.compatible_models.clear();
       },
       "false", "[]", "true", interface_reason, "true"},
      {"an engine answer without a models object",
       [](PickerScene& s) { s.models = json::parse(R"({"ok":true})").value(); }, "true", "[]", "true", "null", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, so that neither the changed package nor a stored review carries
    // over.
    PickerScene scene;
    c.arrange(scene);
    scene.dialogs.answer_path(Kind::open_file, scene.chosen);
    auto answer = scene.pick();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(field_at(*answer, "compatible"), c.compatible);
    EXPECT_EQ(field_at(*answer, "compatibleModelIds"), c.ids);
    EXPECT_EQ(field_at(*answer, "dormant"), c.dormant);
    EXPECT_EQ(field_at(*answer, "incompatibleReason"), c.reason);
    EXPECT_EQ(field_at(*answer, "runtimeSupported"), c.runtime);
    // A review is stored whatever the verdict, so even an incompatible package has a token that
    // can be taken.
    EXPECT_TRUE(scene.store.take_lora_package_review(*answer->find("reviewToken")->if_string()));
  }
}

TEST(LoraPicker, ACancelledDialogAnswersNullAndLeavesTheStoreAlone) {
  PickerScene scene;
  // Put into the store directly, as a marker: if the token still works afterwards, the pick did
  // not touch the store.
  const std::string earlier = scene.store.store_lora_package_review(scene.chosen, scene.package, {}).value();
  scene.dialogs.answer_path(Kind::open_file, std::nullopt);
  auto answer = scene.pick();
  // Cancelling is a success that holds null, not an error, so callers have to tell the two apart.
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(scene.engine_calls, 0);
  EXPECT_TRUE(scene.store.take_lora_package_review(earlier));
}

TEST(LoraPicker, FailuresAfterTheDialogKeepTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(PickerScene&)> arrange;
    std::string expected;
  };
  // The two failures lie on either side of storing the review. The engine is asked after it, while
  // a missing file stops the pick before it.
  const std::vector<Case> cases = {
      {"the engine cannot be reached, after the review was stored",
       [](PickerScene& s) { s.models = fail("The local engine is not running."); }, "The local engine is not running."},
      {"the chosen file is gone", [](PickerScene& s) { fs::remove(s.chosen); },
       "The reviewed package file is no longer available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PickerScene scene;
    const std::string earlier = scene.store.store_lora_package_review(scene.chosen, scene.package, {}).value();
    // Runs after the earlier review was stored, so the removed file or the failing engine affects
    // only the pick under test.
    c.arrange(scene);
    scene.dialogs.answer_path(Kind::open_file, scene.chosen);
    EXPECT_EQ(text_of(scene.pick()), c.expected);
    // A review stored by this pick replaced the earlier one.
    const bool replaced = c.expected == "The local engine is not running.";
    // Taking the earlier review fails in the engine case, because the new review took its place,
    // and works when the file was gone.
    EXPECT_EQ(scene.store.take_lora_package_review(earlier).has_value(), !replaced);
  }
}

TEST(LoraPicker, AnInspectionThatStopsAbnormallyIsReported) {
  PickerScene scene;
  scene.dialogs.answer_path(Kind::open_file, scene.chosen);
  // The exception must not escape the picker: it comes back as an ordinary failure, with its text
  // after a fixed prefix. The engine callback is only a filler here.
  auto answer = loras::pick_lora_bundle(
      scene.dialogs, scene.store, [](const app::engine::EngineRequest&) -> Result<json::Value> { return json::Value(); },
      [](const fs::path&) -> Result<formats::InspectedLoraPackage> { throw std::runtime_error("reader crashed"); });
  EXPECT_EQ(text_of(answer), "The LoRA package picker stopped unexpectedly: reader crashed");
}

TEST(LoraPicker, AnotherKindOfPackageChosenAsALoraPackageIsNamedWithWhereItInstalls) {
  // A model package is a zip without the LoRA manifest; a LoRA source is not a zip at all.
  LoraPackageFixture fixture;
  auto model_entries = fixture.entries();
  for (auto& entry : model_entries) {
    // "qorlora/" has 8 characters, so substr(8) keeps the rest of the path. The result is still a
    // valid zip, only without its LoRA entries where the inspection looks for them.
    if (entry.name.starts_with("qorlora/")) entry.name = "qormodel/" + entry.name.substr(8);
  }
  const std::string model = forge_zip(model_entries);
  // An 8-byte little-endian header length of 2, then the empty header "{}". The explicit size of
  // 10 is needed, because the text would otherwise end at its first zero byte.
  const std::string safetensors = std::string("\x02\0\0\0\0\0\0\0{}", 10);
  struct Case {
    std::string file;
    std::string bytes;
    std::string expected;
  };
  // The advice follows the file's extension and ignores case. The runtime case reuses the model's
  // bytes, and only its name leads to the other text.
  const std::vector<Case> cases = {
      {"Harbour XL.qormodel", model,
       "The chosen file is an AI model package (.qormodel), not a LoRA package. Install AI model packages from the "
       "Images or Tools tab."},
      {"HARBOUR.QORMODEL", model,
       "The chosen file is an AI model package (.qormodel), not a LoRA package. Install AI model packages from the "
       "Images or Tools tab."},
      {"My Style_v2.safetensors", safetensors,
       "The chosen file is a LoRA source file (.safetensors), not a LoRA package. Turn it into a LoRA package with "
       "Convert LoRA on the LoRAs tab."},
      {"service.qorruntime", model,
       "The chosen file is a runtime package (.qorruntime), not a LoRA package. Install runtime packages from Manage "
       "Runtimes."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testhooks::ScriptedDialogs dialogs;
    dialogs.answer_path(Kind::open_file, dir.write(c.file, c.bytes));
    // Uses the real inspection, not a prepared answer, so the bytes written above do matter here.
    auto chosen = loras::choose_lora_package_worker(dialogs, loras::inspect_untrusted_lora_package);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message, c.expected);
    // The archive's own words stay behind it, for the log.
    ASSERT_TRUE(chosen.error().cause);
    EXPECT_NE(chosen.error().cause->message, c.expected);
  }
  // Any other file keeps the words of the archive check, and a real LoRA package is taken whatever
  // its name says.
  testhooks::ScriptedDialogs dialogs;
  // The same bytes as the safetensors case under an extension that has no advice of its own, so
  // the archive error comes through unchanged.
  dialogs.answer_path(Kind::open_file, dir.write("picture.png", safetensors));
  auto other = loras::choose_lora_package_worker(dialogs, loras::inspect_untrusted_lora_package);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message.starts_with("invalid ZIP64 LoRA: ")) << other.error().message;
  // A valid package passes despite its model extension: the name matters only once the inspection
  // has failed. The inner optional must hold a value too, as an empty one would mean a cancelled
  // dialog.
  dialogs.answer_path(Kind::open_file, dir.write("misnamed.qormodel", forge_zip(fixture.entries())));
  auto real = loras::choose_lora_package_worker(dialogs, loras::inspect_untrusted_lora_package);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_TRUE(real->has_value());
}

TEST(LoraPicker, AFileNameThatIsNotTextIsShownAsTheDefaultName) {
  // The bytes FF and FE are not valid UTF-8 and could not be shown as text. A path that ends in a
  // slash has an empty file name and gets the same default, while valid UTF-8 beyond ASCII is kept
  // as it is.
  EXPECT_EQ(loras::lora_package_display_name("/tmp/x/\xff\xfe.qorlora"), "LoRA.qorlora");
  EXPECT_EQ(loras::lora_package_display_name("/tmp/x/"), "LoRA.qorlora");
  EXPECT_EQ(loras::lora_package_display_name("/tmp/x/Café.qorlora"), "Café.qorlora");
}

}  // namespace
}  // namespace qor::test
