// The generation request check: each refusal with its exact text in the order the checks run,
// what passes unchanged, and where the LoRA records land in both request forms.
#include "app/studio/generation_request.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/fixture_lora_library.hpp"
#include "support/json_text.hpp"

namespace qor::app::studio {
namespace {

using test::parse_json;


// One complete LoRA selection, as it appears inside a "loras" array. The tests combine it with
// qor-sketch, which accepts it, and with qor-gradient, which does not.
constexpr const char* kGenerationSelection = R"({"installationId":"ink-wash-1","loraId":"ink-wash","scale":0.75,"useTrigger":true})";

TEST(ValidateGenerationRequest, RefusesEachFaultWithItsText) {
  struct Row {
    std::string request;
    std::string message;
  };
  const std::string video = std::string(kVideoUnavailable);
  // Left without its closing brace so that a row can finish it. One row drops the opening brace
  // with substr(1) and continues an object already begun; another uses it whole as the settings.
  const std::string lora = std::string(R"({"loras":[)") + kGenerationSelection + "]";
  // Many rows hold two faults, and the expected text shows which check runs first. Reserved names
  // are reported in sorted order: _a is named although _b is written first. A modelQueue key
  // selects the queue form even when its value is null. For the counts, 0 and 13 are out of range,
  // but -1, 3.0 and 1e1 are reported as not being integers.
  const std::vector<Row> rows = {
      {"{}", "Select an installed model."},
      {"[]", "The generation request must be an object."},
      {R"("generate")", "The generation request must be an object."},
      {"null", "The generation request must be an object."},
      // The media type is examined before the form and the reserved names.
      {R"({"mediaType":"video","_x":1})", video},
      {R"({"_b":1,"_a":2,"model":"qor-sketch"})", "Reserved generation field _a may be supplied only by the native app."},
      {R"({"_resolvedLoras":[],"model":"qor-sketch"})",
       "Reserved generation field _resolvedLoras may be supplied only by the native app."},
      {R"({"model":"qor-sketch","pictureBookMode":null})", "pictureBookMode must be true or false."},
      {R"({"model":"qor-sketch","pictureBookMode":true,"continueOnFailure":"no"})",
       "continueOnFailure must be true or false."},
      {R"({"model":"qor-sketch","imageCount":0})", "imageCount is outside the supported range."},
      {R"({"model":"qor-sketch","imageCount":13})", "imageCount is outside the supported range."},
      {R"({"model":"qor-sketch","imageCount":-1})", "imageCount must be an integer."},
      {R"({"model":"qor-sketch","imageCount":1.5})", "imageCount must be an integer."},
      {R"({"model":"qor-sketch","imageCount":3.0})", "imageCount must be an integer."},
      {R"({"model":"qor-sketch","imageCount":1e1})", "imageCount must be an integer."},
      {R"({"model":"qor-sketch","imageCount":"3"})", "imageCount must be an integer."},
      {R"({"model":"qor-sketch","imageCount":null})", "imageCount must be an integer."},
      {R"({"model":"qor-sketch","runCount":21})", "runCount is outside the supported range."},
      {R"({"model":"qor-sketch","runCount":0})", "runCount is outside the supported range."},
      {R"({"model":"qor-sketch","runCount":true})", "runCount must be an integer."},
      {R"({"modelQueue":{}})", "The model queue must be an array."},
      {R"({"modelQueue":null})", "The model queue must be an array."},
      {R"({"modelQueue":[],)" + lora.substr(1) + "}", "Put each LoRA beneath its compatible queued model."},
      {R"({"modelQueue":[7]})", "The model queue contains an invalid entry."},
      {R"({"modelQueue":[{"model":"qor-sketch","settings":{},"_z":1,"_resolvedLoras":[]}]})",
       "Reserved model queue field _resolvedLoras may be supplied only by the native app."},
      {R"({"modelQueue":[{"settings":{}}]})", "The model queue contains an invalid model."},
      {R"({"modelQueue":[{"model":5,"settings":{}}]})", "The model queue contains an invalid model."},
      // A video model is refused before its settings are looked at.
      {R"({"modelQueue":[{"model":"qor-motion","settings":"bad"}]})", video},
      {R"({"modelQueue":[{"model":"qor-sketch"}]})", "The model queue contains invalid settings."},
      {R"({"modelQueue":[{"model":"qor-sketch","settings":[]}]})", "The model queue contains invalid settings."},
      {R"({"modelQueue":[{"model":"qor-sketch","settings":{"_resolvedLoras":[]}}]})",
       "Reserved per-model field _resolvedLoras may be supplied only by the native app."},
      // Entries are checked in order: the first entry's fault is reported.
      {R"({"modelQueue":[{"model":"qor-sketch","settings":{"loras":[1,2]}},{"model":"qor-motion","settings":{}}]})",
       "Select only one LoRA for this model."},
      {R"({"modelQueue":[{"model":"qor-gradient","settings":)" + lora + R"(}}]})",
       "The compatible image model does not declare a signed LoRA contract."},
      {R"({"model":7})", "Select an installed model."},
      {R"({"model":"qor-motion","loras":"bad"})", video},
      {R"({"model":"qor-sketch","loras":{}})", "The LoRA selection is invalid."},
  };
  test::FixtureLoraLibrary library;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // Parses the request and builds the registry anew for each row; only the library is shared
    // between them.
    auto checked = validate_generation_request(parse_json(row.request), test::fixture_registry(), library);
    // Ends the test at the first request that passes, because there would be no error to read.
    // Later rows are then not tried.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, row.message);
  }
}

// Shows where the check stops. The upper limits 12 and 20 and the lower limit 1 are accepted, and
// steps may hold any value. A reserved name is allowed deeper inside an ordinary field, an unknown
// model is left alone, and a mediaType is refused only as the string "video", not as an array
// holding it.
TEST(ValidateGenerationRequest, PassesWhatItDoesNotOwnUnchanged) {
  const std::vector<std::string> unchanged = {
      R"({"model":"qor-sketch","imageCount":12,"runCount":20,"pictureBookMode":false,"continueOnFailure":true,"steps":"x"})",
      R"({"model":"qor-sketch","imageCount":1,"runCount":1,"mediaType":"image","nested":{"_deep":1}})",
      R"({"model":"unknown-model","mediaType":["video"]})",
      // An empty queue is forwarded without a model check; a top-level loras string or empty array is not a selection.
      R"({"modelQueue":[],"model":"qor-motion"})",
      R"({"modelQueue":[],"loras":[]})",
      R"({"modelQueue":[],"loras":"ink-wash-1"})",
      R"({"modelQueue":[{"model":"qor-gradient","settings":{"prompt":"p"}}]})",
  };
  test::FixtureLoraLibrary library;
  for (const std::string& text : unchanged) {
    SCOPED_TRACE(text);
    auto checked = validate_generation_request(parse_json(text), test::fixture_registry(), library);
    ASSERT_TRUE(checked) << checked.error().message;
    // Compares parsed values, so the check may neither add a field nor drop one; the order of keys
    // in the text is not what is tested.
    EXPECT_EQ(*checked, parse_json(text));
  }
  // None of these requests holds a usable selection, so the library must not have been asked at
  // all, not even for the forms with an empty or text "loras".
  EXPECT_TRUE(library.calls().empty());
}

TEST(ValidateGenerationRequest, ResolvesLorasWhereEachFormKeepsThem) {
  test::FixtureLoraLibrary library;
  auto single = validate_generation_request(
      parse_json(std::string(R"({"model":"qor-sketch","prompt":"dunes","loras":[)") + kGenerationSelection + "]}"),
      test::fixture_registry(), library);
  ASSERT_TRUE(single) << single.error().message;
  // In the single form the records and the copy of the prompt are placed at the top level, beside
  // the model.
  EXPECT_EQ(single->find("_resolvedLoras")->if_array()->size(), 1u);
  EXPECT_EQ(*single->find("authoredPrompt"), json::Value("dunes"));

  // The first entry has no LoRA and the second has one, so records placed in the wrong entry would
  // show.
  auto queued = validate_generation_request(
      parse_json(std::string(R"({"modelQueue":[{"model":"qor-gradient","settings":{"prompt":"a"}},)"
                        R"({"model":"qor-sketch","settings":{"prompt":"b","loras":[)") +
            kGenerationSelection + "]}}]}"),
      test::fixture_registry(), library);
  ASSERT_TRUE(queued) << queued.error().message;
  // Refers into the checked result, so it is valid only as long as queued exists and is not
  // changed.
  const json::Array& entries = *queued->find("modelQueue")->if_array();
  // An entry without a selection gets no field at all, not an empty array. The second entry gets
  // its own records and its own prompt, "b".
  EXPECT_EQ(entries[0].find("settings")->find("_resolvedLoras"), nullptr);
  EXPECT_EQ(entries[1].find("settings")->find("_resolvedLoras")->if_array()->size(), 1u);
  EXPECT_EQ(*entries[1].find("settings")->find("authoredPrompt"), json::Value("b"));
  // In the queue form the records belong to the entry's settings, and nothing is added at the top
  // level.
  EXPECT_EQ(queued->find("_resolvedLoras"), nullptr);
}

TEST(RejectVideoModels, OnlyAVideoEntryIsRefused) {
  const std::string video = R"({"models":{"m":{"kind":"video"}}})";
  // The only refusal in this test: the model is found under its exact id and its entry is an
  // object whose kind is "video".
  EXPECT_FALSE(reject_video_models(parse_json(video), "m"));
  // Anything short of a clear video entry passes: no models, models as an array, an entry without
  // a kind, or an entry that is plain text and not an object.
  for (std::string registry : {video, std::string("{}"), std::string(R"({"models":[]})"),
                               std::string(R"({"models":{"m":{}}})"), std::string(R"({"models":{"m":{"kind":"image"}}})"),
                               std::string(R"({"models":{"m":"video"}})")}) {
    // The video registry is asked for "M" while it holds "m", which shows that ids are compared
    // with their case.
    EXPECT_TRUE(reject_video_models(parse_json(registry), registry == video ? "M" : "m")) << registry;
  }
  // A registry without a models object lets every model through.
  test::FixtureLoraLibrary library;
  // The same model is refused with the fixture registry, so it is the registry and not the id that
  // marks a video model.
  EXPECT_TRUE(validate_generation_request(parse_json(R"({"model":"qor-motion"})"), parse_json("{}"), library));
}

// Here the failure is an exception and not a returned error. The task must catch it and return an
// ordinary refusal, with the exception's text after a fixed sentence.
TEST(GenerationRequestTask, AFailureThatEscapesTheCheckBecomesItsMessage) {
  test::FixtureLoraLibrary library;
  // Runs when the library inspects a LoRA, so the request below needs a selection; without one the
  // library is not asked and nothing would be thrown.
  library.on_inspect = [] { throw std::runtime_error("the disk went away"); };
  auto checked = generation_request_task(
      parse_json(std::string(R"({"model":"qor-sketch","loras":[)") + kGenerationSelection + "]}"), test::fixture_registry(), library);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "The LoRA validation task stopped unexpectedly: the disk went away");
}

}  // namespace
}  // namespace qor::app::studio
