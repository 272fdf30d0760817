// The prompt request check: each refusal with its text in the order the checks run, what passes
// unchanged, and what the engine receives of both model-aware forms, against a fixture registry
// and LoRAs from the fixture library.
#include "app/studio/prompt_request.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/studio/generation_request.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/fixture_lora_library.hpp"
#include "support/json_text.hpp"

namespace qor::app::studio {
namespace {

using test::parse_json;


// Written compact and in the member order the checks keep, because a test below compares this text
// directly with the serialized `loras` of a result.
constexpr const char* kPromptSelection =
    R"({"installationId":"ink-wash-1","loraId":"ink-wash","scale":0.75,"useTrigger":true})";

// The stand-in's models, and entries for each way a model may be unusable for a prompt.
json::Value prompt_registry() {
  // Starts from the fixture registry, which must hold a `models` object: the next line
  // dereferences it unchecked. `models` is a reference into `registry`, so each push changes the
  // value that is returned.
  json::Value registry = test::fixture_registry();
  json::Object& models = *registry.find("models")->if_object();
  // Available, yet refused, because it declares that it needs no prompt. Compare odd-prompt-flag
  // below, whose flag is a text and not the boolean false: that one passes.
  models.push_back("silent", parse_json(R"({"kind":"image","available":true,"requiresPrompt":false})"));
  // The flag must be the boolean true: the text "true" here, false in `offline` and no flag at all
  // in `no-flag` are refused with the same sentence.
  models.push_back("quoted", parse_json(R"({"kind":"image","available":"true"})"));
  models.push_back("offline", parse_json(R"({"kind":"image","available":false})"));
  models.push_back("no-flag", parse_json(R"({"kind":"image"})"));
  models.push_back("odd-prompt-flag", parse_json(R"({"kind":"image","available":true,"requiresPrompt":"no"})"));
  // The entry is a number and not an object. It is still found by its name, so the refusal speaks
  // of an available model and not of an installed one.
  models.push_back("bare", parse_json("7"));
  return registry;
}

// Both arguments are pasted in as raw JSON, so a row can pass a wrong kind: inputs `[]` gives
// `"modelInputs":[]`. The presence of `modelInputs` is what separates this form from the one built
// by single().
std::string per_model(std::string models, std::string inputs) {
  return R"({"modelAware":true,"prompt":"dunes","models":)" + models + R"(,"modelInputs":)" + inputs + "}";
}

// `more` is pasted straight after the models value, so it must be empty or begin with a comma, as
// in `,"loras":{}`.
std::string single(std::string models, std::string more = "") {
  return R"({"modelAware":true,"prompt":"dunes","models":)" + models + more + "}";
}

// Builds the names m0 to m16, one more than the sixteen allowed. None of them is in the registry,
// so a refusal for the count also shows that no model was looked up first.
std::string seventeen_models() {
  std::string list = "[";
  for (int i = 0; i < 17; ++i) list += std::string(i ? "," : "") + "\"m" + std::to_string(i) + "\"";
  return list + "]";
}

// Pins the refusal texts and, through rows with more than one fault, the order of the checks. A
// check moved ahead of another makes such a row report the wrong sentence, even though the request
// is still refused.
TEST(PromptAssistRequest, RefusesEachFaultWithItsText) {
  struct Row {
    std::string request;
    std::string message;
    // Only an empty text selects the default. The row with `{}` is not empty, so it is parsed and
    // tests a registry without any `models` member.
    std::string registry = {};  // empty: prompt_registry()
  };
  const std::string available = "Select an available image model.";
  const std::string installed = "Select an installed image model.";
  const std::string reserved = "Reserved prompt fields may be supplied only by the native app.";
  // One model's inputs holding a well-formed selection, so the row that uses it fails for the
  // model's missing LoRA contract and not for the shape of the selection.
  const std::string lora = std::string(R"({"loras":[)") + kPromptSelection + "]}";
  // To reach a later check a row must satisfy the earlier ones. The duplicate row therefore
  // carries a second input named `b`: two models and two inputs pass the count comparison, and
  // only then is the repeated name noticed.
  const std::vector<Row> rows = {
      {R"("text")", "Invalid prompt request."},
      {"[]", "Invalid prompt request."},
      {"null", "Invalid prompt request."},
      // The reserved test comes before the form is chosen, and looks at the top level only.
      {R"({"modelAware":false,"_modelInputs":{}})", reserved},
      {R"({"prompt":"x","_":1})", reserved},
      {R"({"modelAware":true})", "Select an image model."},
      {R"({"modelAware":true,"models":"qor-sketch"})", "Select an image model."},
      {R"({"modelAware":true,"models":null,"modelInputs":{}})", "Select an image model."},
      // The single-model form.
      {single("[]"), "Adapt one selected model per request."},
      {single(R"(["qor-sketch","qor-gradient"])"), "Adapt one selected model per request."},
      {single("[5]"), "Invalid image model."},
      {single(R"(["missing"])"), installed},
      {single(R"(["Qor-sketch"])"), installed},
      {single(R"(["qor-sketch"])"), installed, R"({"models":[]})"},
      {single(R"(["qor-sketch"])"), installed, "{}"},
      {single(R"(["silent"])"), available},
      {single(R"(["quoted"])"), available},
      {single(R"(["offline"])"), available},
      {single(R"(["no-flag"])"), available},
      {single(R"(["bare"])"), available},
      {single(R"(["qor-motion"])"), std::string(kVideoUnavailable)},
      {single(R"(["qor-sketch"])", R"(,"loras":{})"), "The LoRA selection is invalid."},
      {single(R"(["qor-gradient"])", R"(,"loras":[)" + std::string(kPromptSelection) + "]"),
       "The compatible image model does not declare a signed LoRA contract."},
      // The per-model form: the count is judged before the inputs are looked at.
      {per_model(seventeen_models(), R"("x")"), "Select one to sixteen image models."},
      {per_model("[]", "{}"), "Select one to sixteen image models."},
      {per_model(R"(["qor-sketch"])", "[]"), "Invalid per-model prompt inputs."},
      {per_model(R"(["qor-sketch"])", "null"), "Invalid per-model prompt inputs."},
      {per_model(R"(["qor-sketch"])", R"({"qor-sketch":{},"qor-gradient":{}})"),
       "Each selected model needs its own prompt inputs."},
      {per_model(R"(["qor-sketch","qor-gradient"])", R"({"qor-sketch":{}})"),
       "Each selected model needs its own prompt inputs."},
      {per_model(R"([5])", R"({"qor-sketch":{}})"), "Invalid image model."},
      {per_model(R"(["qor-sketch","qor-sketch"])", R"({"qor-sketch":{},"b":{}})"), "Duplicate image model."},
      {per_model(R"(["missing"])", R"({"missing":{}})"), installed},
      {per_model(R"(["silent"])", R"({"silent":{}})"), available},
      {per_model(R"(["qor-motion"])", R"({"qor-motion":{}})"), std::string(kVideoUnavailable)},
      {per_model(R"(["qor-sketch"])", R"({"qor-sketch":"x"})"), "Missing per-model prompt inputs."},
      {per_model(R"(["qor-sketch"])", R"({"qor-gradient":{}})"), "Missing per-model prompt inputs."},
      {per_model(R"(["qor-sketch"])", R"({"qor-sketch":{"prompt":"x"}})"), "Invalid per-model prompt field."},
      {per_model(R"(["qor-sketch"])", R"({"qor-sketch":{"_resolvedLoras":[]}})"), "Invalid per-model prompt field."},
      {per_model(R"(["qor-sketch"])", R"({"qor-sketch":{"Loras":[]}})"), "Invalid per-model prompt field."},
      {per_model(R"(["qor-sketch"])", R"({"qor-sketch":{"loras":[1]}})"), "The LoRA selection is invalid."},
      // Model by model: the first model's LoRA fault is told before the second model is looked at.
      {per_model(R"(["qor-sketch","missing"])", R"({"qor-sketch":{"loras":[1]},"missing":{}})"),
       "The LoRA selection is invalid."},
      {per_model(R"(["qor-gradient","qor-sketch"])", R"({"qor-gradient":)" + lora + R"(,"qor-sketch":{}})"),
       "The compatible image model does not declare a signed LoRA contract."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request + " / " + row.registry);
    // A new library for each row keeps the calls and state of one row out of the next.
    test::FixtureLoraLibrary library;
    auto checked = validate_prompt_request(parse_json(row.request),
                                           row.registry.empty() ? prompt_registry() : parse_json(row.registry), library);
    // If a request passes by mistake, the failure prints the value it was turned into.
    ASSERT_FALSE(checked) << json::to_compact(*checked);
    EXPECT_EQ(checked.error().message, row.message);
  }
}

// The model checks start only when `modelAware` is the boolean true. The text "true", the number
// 1, false and a missing member all leave the request as it is, even with `models` set to 5. The
// reserved-name test still runs on these requests, which is why a nested `_deep` and an empty name
// appear among them.
TEST(PromptAssistRequest, PlainRequestsPassUnchecked) {
  const std::vector<std::string> unchanged = {
      R"({"modelAware":"true"})",
      R"({"modelAware":false,"models":5,"modelInputs":[],"nested":{"_deep":1}})",
      R"({"modelAware":1,"prompt":{"any":["value"]}})",
      R"({"":"an empty name is not reserved","action":"critique"})",
      "{}",
  };
  for (const std::string& text : unchanged) {
    SCOPED_TRACE(text);
    test::FixtureLoraLibrary library;
    auto checked = validate_prompt_request(parse_json(text), prompt_registry(), library);
    ASSERT_TRUE(checked) << checked.error().message;
    // Both sides go through the same serializer, so spacing in the row does not matter but a
    // changed, added or dropped member does.
    EXPECT_EQ(json::to_compact(*checked), json::to_compact(parse_json(text)));
    // A request outside the model-aware forms must not cause any LoRA lookup.
    EXPECT_TRUE(library.calls().empty());
  }
}

// Covers the form without `modelInputs`, where the LoRA records are added to the request itself,
// once with a selection and once with an empty list.
TEST(PromptAssistRequest, SingleModelFormResolvesLorasAtTheTopAndNeverForwardsTheAuthoredPrompt) {
  test::FixtureLoraLibrary library;
  auto with_lora = validate_prompt_request(
      parse_json(std::string(R"({"action":"improve","modelAware":true,"models":["qor-sketch"],"prompt":"dunes",)"
                        R"("authoredPrompt":"from the page","requestId":"r","loras":[)") +
            kPromptSelection + "]}"),
      prompt_registry(), library);
  ASSERT_TRUE(with_lora) << with_lora.error().message;
  // The page supplied this member, and it must be gone even though the request was accepted: a
  // value sent by the page cannot pass as one set by the app.
  EXPECT_EQ(with_lora->find("authoredPrompt"), nullptr);
  ASSERT_TRUE(with_lora->find("_resolvedLoras"));
  // One record for the one selection.
  EXPECT_EQ(with_lora->find("_resolvedLoras")->if_array()->size(), 1u);
  EXPECT_EQ(*with_lora->find("prompt"), json::Value("dunes"));
  // The records are added beside the selection and do not replace it; `loras` keeps its text
  // exactly.
  EXPECT_EQ(json::to_compact(*with_lora->find("loras")), std::string("[") + kPromptSelection + "]");

  // Also an odd prompt flag and no LoRA: nothing is resolved, the authored prompt still goes.
  auto plain = validate_prompt_request(
      parse_json(R"({"modelAware":true,"models":["odd-prompt-flag"],"prompt":"dunes","authoredPrompt":"x","loras":[]})"),
      prompt_registry(), library);
  ASSERT_TRUE(plain) << plain.error().message;
  // Comparing the whole text shows both effects at once: `authoredPrompt` is gone, and an empty
  // `loras` stays as it was without a `_resolvedLoras` member beside it.
  EXPECT_EQ(json::to_compact(*plain), R"({"modelAware":true,"models":["odd-prompt-flag"],"prompt":"dunes","loras":[]})");
}

// The two models get different inputs, one with a LoRA selection and one with `loras` null, so the
// test can tell whether records land only under the model that asked for them.
TEST(PromptAssistRequest, PerModelFormMovesEachModelsCheckedInputsUnderTheReservedMember) {
  test::FixtureLoraLibrary library;
  auto checked = validate_prompt_request(
      parse_json(std::string(R"({"action":"fit","modelAware":true,"models":["qor-gradient","qor-sketch"],"prompt":"dunes",)"
                        R"("modelInputs":{"qor-sketch":{"negativePrompt":"blur","loras":[)") +
            kPromptSelection + R"(]},"qor-gradient":{"generationSettings":{"steps":4},"loras":null}}})"),
      prompt_registry(), library);
  ASSERT_TRUE(checked) << checked.error().message;
  // The page's member must not remain next to the checked one, or the engine would receive the
  // inputs twice, once unchecked.
  EXPECT_EQ(checked->find("modelInputs"), nullptr);
  EXPECT_EQ(*checked->find("prompt"), json::Value("dunes"));
  EXPECT_EQ(json::to_compact(*checked->find("models")), R"(["qor-gradient","qor-sketch"])");
  EXPECT_EQ(*checked->find("action"), json::Value("fit"));

  const json::Value* inputs = checked->find("_modelInputs");
  // Fatal on purpose: the loop and the lookups below dereference this pointer.
  ASSERT_TRUE(inputs && inputs->is_object());
  // In the order of `models`; a model without selections gets no records.
  std::vector<std::string> order;
  for (const json::Member& member : *inputs->if_object()) order.push_back(member.key);
  // The request lists qor-sketch first in `modelInputs` but second in `models`, so this order can
  // only come from walking `models`.
  EXPECT_EQ(order, (std::vector<std::string>{"qor-gradient", "qor-sketch"}));
  // A null `loras` counts as no selection: it is accepted, kept as null and gets no
  // `_resolvedLoras`.
  EXPECT_EQ(json::to_compact(*inputs->find("qor-gradient")), R"({"generationSettings":{"steps":4},"loras":null})");
  const json::Value* sketch = inputs->find("qor-sketch");
  ASSERT_TRUE(sketch);
  // The request did not put a prompt into these inputs, and one put there would have been refused
  // as an invalid field. A prompt found here could only be left over from the check's own work.
  EXPECT_EQ(sketch->find("prompt"), nullptr);
  EXPECT_EQ(sketch->find("authoredPrompt"), nullptr);
  EXPECT_EQ(*sketch->find("negativePrompt"), json::Value("blur"));
  ASSERT_TRUE(sketch->find("_resolvedLoras"));
  EXPECT_EQ(sketch->find("_resolvedLoras")->if_array()->size(), 1u);

  // Without a top-level prompt the resolution still runs; nothing of the lent prompt remains.
  auto no_prompt = validate_prompt_request(
      parse_json(std::string(R"({"modelAware":true,"models":["qor-sketch"],"modelInputs":{"qor-sketch":{"loras":[)") +
            kPromptSelection + "]}}}"),
      prompt_registry(), library);
  ASSERT_TRUE(no_prompt) << no_prompt.error().message;
  EXPECT_EQ(no_prompt->find("prompt"), nullptr);
  const json::Value* only = no_prompt->find("_modelInputs")->find("qor-sketch");
  EXPECT_EQ(only->find("prompt"), nullptr);
  EXPECT_EQ(only->find("authoredPrompt"), nullptr);
  // Shows that the records were still produced, so the two absences above are not the result of a
  // skipped resolution.
  EXPECT_TRUE(only->find("_resolvedLoras"));
}

// The check goes through `models` one at a time and finishes each before the next. The extra input
// `b` brings the number of inputs to two, so the request is not already refused for its count.
TEST(PromptAssistRequest, ADuplicateModelIsToldAfterItsFirstOccurrencePassedEveryCheck) {
  test::FixtureLoraLibrary library;
  auto checked = validate_prompt_request(
      parse_json(per_model(R"(["qor-sketch","qor-sketch"])",
                      std::string(R"({"qor-sketch":{"loras":[)") + kPromptSelection + R"(]},"b":{}})")),
      prompt_registry(), library);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Duplicate image model.");
  // The first occurrence went through the whole LoRA resolution.
  EXPECT_EQ(library.calls(), (std::vector<std::string>{"find ink-wash-1", "interface Ink Wash",
                                                       "inspect /managed-loras/ink-wash-1", "interface Ink Wash",
                                                       "sha256 /managed-loras/ink-wash-1"}));
}

// Names must match exactly: other letter case, a trailing space and an empty name all count as
// unknown, and one unknown name among known ones is enough.
TEST(PromptAssistRequest, OnlyTheThreeInputMembersAreKnown) {
  EXPECT_FALSE(has_unknown_prompt_input_key(*parse_json("{}").if_object()));
  // The values are plain numbers because this function looks at names alone; whether `loras` has a
  // usable shape is judged elsewhere.
  EXPECT_FALSE(has_unknown_prompt_input_key(
      *parse_json(R"({"generationSettings":1,"negativePrompt":2,"loras":3})").if_object()));
  for (const char* text : {R"({"prompt":1})", R"({"loras":[],"LORAS":[]})", R"({"negativePrompt ":1})", R"({"":1})"}) {
    EXPECT_TRUE(has_unknown_prompt_input_key(*parse_json(text).if_object())) << text;
  }
}

// An exception thrown while the LoRA is examined must come back as an ordinary error. The test
// calls prompt_request_task and not validate_prompt_request, as the other tests do.
TEST(PromptAssistRequest, ACheckThatEndsWithoutAResultStopsTheRequest) {
  test::FixtureLoraLibrary library;
  // The hook fires at the library's inspect step, so the request needs a valid selection for a
  // model that takes LoRAs; otherwise the check would end before reaching it.
  library.on_inspect = [] { throw std::runtime_error("the disk went away"); };
  auto checked =
      prompt_request_task(parse_json(single(R"(["qor-sketch"])", R"(,"loras":[)" + std::string(kPromptSelection) + "]")),
                          prompt_registry(), library);
  ASSERT_FALSE(checked);
  // The fixed sentence replaces the text of the exception, which must not appear in the reply.
  EXPECT_EQ(checked.error().message, "Prompt LoRA validation stopped.");
}

}  // namespace
}  // namespace qor::app::studio
