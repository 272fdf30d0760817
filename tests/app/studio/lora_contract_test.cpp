// Reading one model's LoRA contract from the engine registry: each refusal with its text, in the
// order the checks run.
#include "app/studio/lora_contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "support/fixture_lora_library.hpp"
#include "support/json_text.hpp"

namespace qor::app::studio {
namespace {

using test::parse_json;


// Returns a reference into the caller's registry, so changes made through it are seen by the
// reader under test. The lookups are dereferenced unchecked: use it only while "models" and the
// "qor-sketch" entry are still objects.
json::Object& sketch(json::Value& registry) { return *registry.find("models")->find("qor-sketch")->if_object(); }
// Follows the same rule one level down: the entry must still hold a loraContract object. Rows that
// replace the whole registry therefore assign to it directly and don't use these helpers.
json::Object& contract_of(json::Value& registry) { return *sketch(registry).find("loraContract")->if_object(); }

TEST(ImageModelLoraContract, ReadsTheDeclaredContract) {
  auto contract = image_model_lora_contract(test::fixture_registry(), "qor-sketch");
  ASSERT_TRUE(contract) << contract.error().message;
  EXPECT_EQ(contract->model_id, "qor-sketch");
  EXPECT_EQ(contract->contract_id, test::kSketchContractId);
  EXPECT_EQ(contract->graph_fingerprint, test::kSketchFingerprint);
  EXPECT_EQ(contract->runtime_capability_id, "qor-torch-media");
  EXPECT_EQ(contract->runtime_capability_version, "1");
  EXPECT_EQ(contract->maximum_selected, 1u);
  // The expected value is a std::set, so the order in which the registry lists the classes is
  // lost. Repeats would be lost too, which is why a duplicate has to be noticed while the array is
  // being read; see the "rank 16 twice" row.
  EXPECT_EQ(contract->rank_classes, (std::set<std::uint64_t>{16, 32}));  // sorted
  EXPECT_EQ(contract->scale_minimum, 0.0);
  EXPECT_EQ(contract->scale_maximum, 1.5);

  // Integer bounds are numbers too; equal bounds are a valid range.
  json::Value registry = test::fixture_registry();
  // Replaces the whole scale object, so neither of the fixture's bounds remains. Both values are
  // written without a decimal point to show that a JSON integer is read as a double, and 1 to 1 is
  // a range with a single permitted strength.
  contract_of(registry).insert_or_assign("scale", parse_json(R"({"minimum":1,"maximum":1})"));
  auto integral = image_model_lora_contract(registry, "qor-sketch");
  ASSERT_TRUE(integral) << integral.error().message;
  EXPECT_EQ(integral->scale_maximum, 1.0);
}

TEST(ImageModelLoraContract, RefusesEachFaultWithItsText) {
  using Edit = std::function<void(json::Value&)>;
  // The value is JSON text, not a plain string: "false" becomes a boolean, "null" a JSON null, and
  // an empty string has to be written as two escaped quotes. The returned edit captures copies,
  // because it runs long after this helper's parameters are gone.
  auto set_entry = [](std::string key, std::string value) {
    return Edit([=](json::Value& r) { sketch(r).insert_or_assign(key, parse_json(value)); });
  };
  auto set_contract = [](std::string key, std::string value) {
    return Edit([=](json::Value& r) { contract_of(r).insert_or_assign(key, parse_json(value)); });
  };
  // The runtime capability sits beside loraContract in the model's entry, not inside it, so it
  // needs its own path.
  auto set_runtime = [](std::string key, std::string value) {
    return Edit([=](json::Value& r) {
      sketch(r).find("runtimeCapability")->if_object()->insert_or_assign(key, parse_json(value));
    });
  };
  // Runs a and then b on the same registry. Rows with two faults use it to pin the order of the
  // checks: the expected message belongs to the check that must run first.
  auto both = [](Edit a, Edit b) { return Edit([=](json::Value& r) { a(r); b(r); }); };
  // For rows where the model id alone causes the refusal, or where the fixture already holds the
  // fault, as with qor-gradient.
  const Edit none = [](json::Value&) {};

  struct Row {
    std::string name;
    std::string model;
    Edit edit;
    std::string message;
  };
  const std::string invalid_model = "Select a valid installed model.";
  const std::string not_installed = "The compatible image model is not installed.";
  const std::string unavailable = "The compatible image model is installed but unavailable.";
  const std::string rank_classes = "The image model has invalid LoRA rank classes.";
  const std::string limit = "The image model has an invalid LoRA selection limit.";
  const std::string range = "The image model has an invalid LoRA strength range.";
  const std::string contract = "The image model has an invalid LoRA compatibility contract.";
  // Neighbouring rows mark the boundaries. An id of 100 letters passes the form check and fails at
  // the lookup, while 101 letters fail the form check itself. A selection limit of 0, 2 or 1.0 is
  // refused, and only the integer 1 is shown to pass. Rank 0 or 1025 gives the rank-class text,
  // but an empty list or a repeated 16 gives the general contract text, as does a minimum above
  // the maximum. A reordered check can change which message a doubly faulty contract gets.
  const std::vector<Row> rows = {
      {"empty model id", "", none, invalid_model},
      {"101 characters", std::string(101, 'a'), none, invalid_model},
      {"a space", "qor sketch", none, invalid_model},
      {"a dot", "qor.sketch", none, invalid_model},
      {"100 characters, unknown", std::string(100, 'a'), none, not_installed},
      {"no such model", "qor-missing", none, not_installed},
      {"models not an object", "qor-sketch", [](json::Value& r) { r = parse_json(R"({"models":[]})"); }, not_installed},
      {"entry not an object", "qor-sketch", [](json::Value& r) { r = parse_json(R"({"models":{"qor-sketch":true}})"); },
       not_installed},
      {"entry without members", "qor-sketch", [](json::Value& r) { r = parse_json(R"({"models":{"qor-sketch":{}}})"); },
       unavailable},
      {"available as a string", "qor-sketch", set_entry("available", R"("true")"), unavailable},
      {"available false", "qor-sketch", set_entry("available", "false"), unavailable},
      {"no LoRA contract", "qor-gradient", none, "The compatible image model does not declare a signed LoRA contract."},
      {"runtime not an object", "qor-sketch", set_entry("runtimeCapability", R"("qor-torch-media")"),
       "The compatible image model does not declare an executable runtime."},
      // The rank-class array is looked for before the texts.
      {"rank classes not an array", "qor-sketch", both(set_contract("rankClasses", "16"), set_contract("id", "\"\"")),
       rank_classes},
      {"contract id empty", "qor-sketch", set_contract("id", "\"\""), "The image model has an invalid LoRA id."},
      {"fingerprint a number", "qor-sketch", set_contract("graphFingerprint", "7"),
       "The image model has an invalid LoRA graphFingerprint."},
      {"runtime id missing", "qor-sketch", set_runtime("id", "null"), "The image model has an invalid LoRA id."},
      {"runtime version empty", "qor-sketch", set_runtime("version", "\"\""),
       "The image model has an invalid LoRA version."},
      {"limit 2", "qor-sketch", set_contract("maximumSelected", "2"), limit},
      {"limit 1.0", "qor-sketch", set_contract("maximumSelected", "1.0"), limit},
      // The limit is checked before the elements of the rank classes.
      {"limit 0 and rank 0", "qor-sketch", both(set_contract("maximumSelected", "0"), set_contract("rankClasses", "[0]")),
       limit},
      {"rank 0", "qor-sketch", set_contract("rankClasses", "[16,0]"), rank_classes},
      {"rank 1025", "qor-sketch", set_contract("rankClasses", "[1025]"), rank_classes},
      {"rank as a string", "qor-sketch", set_contract("rankClasses", R"(["16"])"), rank_classes},
      {"rank as a float", "qor-sketch", set_contract("rankClasses", "[16.0]"), rank_classes},
      {"rank 0 and no scale", "qor-sketch", both(set_contract("rankClasses", "[0]"), set_contract("scale", "null")),
       rank_classes},
      {"no scale", "qor-sketch", set_contract("scale", "null"), range},
      {"minimum a string", "qor-sketch", set_contract("scale", R"({"minimum":"0","maximum":1})"), range},
      {"maximum missing", "qor-sketch", set_contract("scale", R"({"minimum":0})"), range},
      {"no rank classes", "qor-sketch", set_contract("rankClasses", "[]"), contract},
      {"rank 16 twice", "qor-sketch", set_contract("rankClasses", "[16,32,16]"), contract},
      {"minimum above maximum", "qor-sketch", set_contract("scale", R"({"minimum":2,"maximum":1})"), contract},
      {"maximum not finite", "qor-sketch",
       [](json::Value& r) {
         // Built member by member because JSON text has no way to write infinity.
         json::Object scale;
         scale.push_back("minimum", 0.0);
         // Infinity is above the minimum of 0, so comparing the two bounds would accept this
         // range. The row passes only if the bounds are also tested for being finite.
         scale.push_back("maximum", std::numeric_limits<double>::infinity());
         contract_of(r).insert_or_assign("scale", std::move(scale));
       },
       contract},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh registry for each row, so one row's edit can't cause the next row's refusal.
    json::Value registry = test::fixture_registry();
    row.edit(registry);
    auto read = image_model_lora_contract(registry, row.model);
    // Stops the test if a contract was read after all, since the next line may ask for an error
    // only when there is one.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, row.message);
  }
}

}  // namespace
}  // namespace qor::app::studio
