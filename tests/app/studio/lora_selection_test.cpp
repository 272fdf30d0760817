// Resolving a model's LoRA selections: each refusal with its text and nothing written on failure;
// on success one runtime record built from the verified installation, not from the selection.
#include "app/studio/lora_selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/fixture_lora_library.hpp"

namespace qor::app::studio {
namespace {

// Returns a value, so it can't use gtest's ASSERT macros, which need a void function. Bad test
// text is reported through EXPECT, and an empty object is returned so the caller can go on without
// dereferencing a missing value.
json::Object object_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value && value->is_object()) << text;
  return value && value->is_object() ? *value->if_object() : json::Object{};
}

// The scale is pasted in as raw JSON, so a row can pass null or a quoted "1" as well as a number.
// The extra text goes in just before the closing brace and must bring its own leading comma.
std::string selection(std::string_view scale = "1", std::string_view extra = "") {
  return R"({"loras":[{"installationId":"ink-wash-1","loraId":"ink-wash","scale":)" + std::string(scale) +
         R"(,"useTrigger":true)" + std::string(extra) + "}]}";
}

// Sorting the keys makes the comparison independent of the order in which members were inserted.
std::string sorted(const json::Value& value) { return json::to_compact(value, json::KeyOrder::sorted); }

TEST(ResolveLoraSelections, WritesOneVerifiedRecordAndTheAuthoredPrompt) {
  test::FixtureLoraLibrary library;
  // The verified manifest, not the receipt's, fills the record.
  library.installations["ink-wash-1"].verified->lora_version = "1.2.1";
  // Integer scale 1 and useTrigger false are chosen so that the record can be told from the
  // selection: the record must hold 1.0, while the selection keeps its 1.
  json::Object object = object_of(R"({"prompt":"a harbour","loras":[{"installationId":"ink-wash-1",
      "loraId":"ink-wash","scale":1,"useTrigger":false}]})");
  ASSERT_TRUE(resolve_lora_selections("qor-sketch", object, test::fixture_registry(), library));

  // The version is the 1.2.1 set on the verified manifest, while the package file name still says
  // 1.2.0 because it comes from the receipt. The trigger words are recorded even though useTrigger
  // is false. The page's own loras and prompt stay as they were, beside the two added members.
  EXPECT_EQ(sorted(object),
            R"({"_resolvedLoras":[{"compatibleModel":{"graphFingerprint":")" + std::string(test::kSketchFingerprint) +
                R"(","id":"qor-sketch","loraContractId":"stand-in-lora-contract-v1"},"displayName":"Ink Wash",)"
                R"("factorCount":4,"installationId":"ink-wash-1","loraId":"ink-wash","loraVersion":"1.2.1",)"
                R"("manifestSha256":")" + std::string(test::kInkWashSha256) +
                R"(","packageFileName":"ink-wash-1.2.0.qorlora","publisherKeyId":"publisher-one","rankClass":16,)"
                R"("runtime":{"id":"qor-torch-media","version":"1"},"scale":1.0,"triggers":["inkwash style","sumi"],)"
                R"("useTrigger":false}],"authoredPrompt":"a harbour","loras":[{"installationId":"ink-wash-1",)"
                R"("loraId":"ink-wash","scale":1,"useTrigger":false}],"prompt":"a harbour"})");
  // The order matters. The receipt is found and its manifest checked against the model before the
  // installed files are inspected, so a mismatch is refused without that work. The interface check
  // then runs again on the manifest the inspection returned, since the two may differ, and the
  // digest is read last.
  EXPECT_EQ(library.calls(), (std::vector<std::string>{"find ink-wash-1", "interface Ink Wash",
                                                       "inspect /managed-loras/ink-wash-1", "interface Ink Wash",
                                                       "sha256 /managed-loras/ink-wash-1"}));
}

TEST(ResolveLoraSelections, RecordsTheAuthoredPromptAndPackageNameOfEveryForm) {
  test::FixtureLoraLibrary library;
  // Without a package name the record must still carry the member, as JSON null, so its shape
  // stays the same.
  library.installations["ink-wash-1"].receipt.package_file_name.reset();
  // A prompt that isn't a string can't be kept as authored text, so 42 is recorded as an empty
  // string and the call still succeeds.
  json::Object numeric = object_of(R"({"prompt":42,"loras":[{"installationId":"ink-wash-1","loraId":"ink-wash",
      "scale":0.5,"useTrigger":true}]})");
  ASSERT_TRUE(resolve_lora_selections("qor-sketch", numeric, test::fixture_registry(), library));
  EXPECT_EQ(*numeric.find("authoredPrompt"), json::Value(""));
  EXPECT_TRUE(numeric.find("_resolvedLoras")->if_array()->at(0).find("packageFileName")->is_null());

  // An authoredPrompt that is already there is kept whatever its type. Here it is an array, and
  // "p" must not replace it.
  json::Object kept = object_of(R"({"prompt":"p","authoredPrompt":["as sent"],"loras":[{"installationId":"ink-wash-1",
      "loraId":"ink-wash","scale":0.5,"useTrigger":true}]})");
  ASSERT_TRUE(resolve_lora_selections("qor-sketch", kept, test::fixture_registry(), library));
  EXPECT_EQ(sorted(*kept.find("authoredPrompt")), R"(["as sent"])");
}

TEST(ResolveLoraSelections, NothingToResolveLeavesTheObjectAndSkipsTheContract) {
  test::FixtureLoraLibrary library;
  // qor-gradient has no contract and "qor x" is no valid model id: neither is consulted.
  for (std::string text : {"{}", R"({"loras":null,"prompt":"p"})", R"({"loras":[]})", R"({"prompt":"p"})"}) {
    // Every text is tried with both models, eight cases in all. Each must succeed, which shows
    // that the test for an empty selection comes before the model is looked at.
    for (std::string model : {"qor-gradient", "qor x"}) {
      SCOPED_TRACE(text + " " + model);
      json::Object object = object_of(text);
      const json::Object before = object;
      ASSERT_TRUE(resolve_lora_selections(model, object, test::fixture_registry(), library));
      EXPECT_EQ(object, before);
    }
  }
  // One library serves all eight cases, so this single check covers them together.
  EXPECT_TRUE(library.calls().empty());
}

TEST(ResolveLoraSelections, RefusesEachFaultAndWritesNothing) {
  using Setup = std::function<void(test::FixtureLoraLibrary&)>;
  // For rows whose fault lies in the request or the model, with the installation left intact.
  const Setup same = [](test::FixtureLoraLibrary&) {};
  // Changes the verified manifest and leaves the receipt's alone. The first interface check
  // therefore still passes, and the refusal has to come from a check made after the inspection.
  auto verified = [](std::function<void(Manifest&)> change) {
    return Setup([=](test::FixtureLoraLibrary& l) { change(*l.installations["ink-wash-1"].verified); });
  };
  struct Row {
    std::string name;
    std::string model;
    std::string object;
    Setup setup;
    std::string message;
  };
  const std::string invalid = "The LoRA selection is invalid.";
  const std::string fields = "The LoRA selection contains unsupported fields.";
  const std::string identity = "Select a valid installed LoRA.";
  const std::string strength = "The LoRA strength is invalid.";
  const std::string outside = "Ink Wash is outside this model's physically validated LoRA contract.";
  // Varies the installation id alone; the other three members stay valid, so the id must be the
  // cause of the refusal.
  auto with_id = [](std::string id) {
    return R"({"loras":[{"installationId":")" + id + R"(","loraId":"ink-wash","scale":1,"useTrigger":true}]})";
  };
  // Several rows pin the order of the checks. Records sent by the page are refused even when empty
  // and beside an empty loras, so that check precedes the early return. Two selections for
  // qor-gradient report its missing contract, not the count, and for qor-sketch the count is
  // reported before either element is found to be a number. An id of 64 letters is well formed and
  // simply not installed, while 65 letters are malformed. In the strength rows for the model's
  // bounds, the LoRA's own range is widened first: 1.5000001 lies within 2.0, so only the model
  // can refuse it.
  const std::vector<Row> rows = {
      {"records sent by the page", "qor-sketch", R"({"_resolvedLoras":[],"loras":[]})", same,
       "LoRA runtime records may be supplied only by the native app."},
      {"loras an object", "qor-sketch", R"({"loras":{}})", same, invalid},
      {"loras a string", "qor-sketch", R"({"loras":"ink-wash-1"})", same, invalid},
      {"contract before count", "qor-gradient", R"({"loras":[1,2]})", same,
       "The compatible image model does not declare a signed LoRA contract."},
      {"two selections", "qor-sketch", R"({"loras":[1,2]})", same, "Select only one LoRA for this model."},
      {"a number", "qor-sketch", R"({"loras":[7]})", same, invalid},
      {"a fifth member", "qor-sketch", selection("1", R"(,"extra":0)"), same, fields},
      {"no useTrigger", "qor-sketch",
       R"({"loras":[{"installationId":"ink-wash-1","loraId":"ink-wash","scale":1}]})", same, fields},
      {"another name", "qor-sketch",
       R"({"loras":[{"installationId":"ink-wash-1","loraID":"ink-wash","scale":1,"useTrigger":true}]})", same, fields},
      {"installation id a number", "qor-sketch",
       R"({"loras":[{"installationId":5,"loraId":"ink-wash","scale":1,"useTrigger":true}]})", same,
       "The LoRA selection has an invalid installation identifier."},
      {"capital letter", "qor-sketch", with_id("Ink-wash-1"), same, identity},
      {"double hyphen", "qor-sketch", with_id("ink--wash"), same, identity},
      {"hyphen last", "qor-sketch", with_id("ink-wash-"), same, identity},
      {"65 characters", "qor-sketch", with_id(std::string(65, 'a')), same, identity},
      {"lora id null", "qor-sketch",
       R"({"loras":[{"installationId":"ink-wash-1","loraId":null,"scale":1,"useTrigger":true}]})", same,
       "The LoRA selection has an invalid identifier."},
      {"lora id with a dot", "qor-sketch",
       R"({"loras":[{"installationId":"ink-wash-1","loraId":"ink.wash","scale":1,"useTrigger":true}]})", same,
       identity},
      {"scale a string", "qor-sketch", selection(R"("1")"), same, strength},
      {"scale null", "qor-sketch", selection("null"), same, strength},
      {"useTrigger a string", "qor-sketch",
       R"({"loras":[{"installationId":"ink-wash-1","loraId":"ink-wash","scale":1,"useTrigger":"yes"}]})", same,
       "Choose whether to use the LoRA trigger."},
      {"not installed", "qor-sketch", with_id(std::string(64, 'a')), same,
       "The selected managed LoRA is missing or unsafe."},
      {"receipt names another LoRA", "qor-sketch", selection(),
       [](test::FixtureLoraLibrary& l) { l.installations["ink-wash-1"].receipt.manifest.lora_id = "ink-wash-v2"; },
       "The selected LoRA no longer matches its installed package."},
      {"receipt bound elsewhere", "qor-sketch", selection(),
       [](test::FixtureLoraLibrary& l) { l.installations["ink-wash-1"].receipt.manifest.compatible_models.pop_back(); },
       "Ink Wash is not compatible with this exact qor-sketch graph and runtime."},
      {"payload damaged", "qor-sketch", selection(),
       [](test::FixtureLoraLibrary& l) { l.installations["ink-wash-1"].verified = fail("payload/a.bin changed"); },
       "payload/a.bin changed"},
      {"verified manifest bound elsewhere", "qor-sketch", selection(),
       verified([](Manifest& m) { m.compatible_models.clear(); }),
       "Ink Wash is not compatible with this exact qor-sketch graph and runtime."},
      {"receipt digest unreadable", "qor-sketch", selection(),
       [](test::FixtureLoraLibrary& l) { l.installations["ink-wash-1"].manifest_sha256 = fail("receipt unreadable"); },
       "receipt unreadable"},
      {"rank class not accepted", "qor-sketch", selection(), verified([](Manifest& m) { m.rank_class = 64; }), outside},
      {"above the model's maximum", "qor-sketch", selection("1.5000001"),
       verified([](Manifest& m) { m.scale.maximum = 2.0; }), outside},
      {"below the model's minimum", "qor-sketch", selection("-0.1"),
       verified([](Manifest& m) { m.scale.minimum = -1.0; }), outside},
      {"above the LoRA's maximum", "qor-sketch", selection("1.2500001"), same, outside},
      {"below the LoRA's minimum", "qor-sketch", selection("0.2499999"), same, outside},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own library, because the setups damage the installation.
    test::FixtureLoraLibrary library;
    row.setup(library);
    json::Object object = object_of(row.object);
    // Copied before the call, since the resolver works on the object in place.
    const json::Object before = object;
    Status resolved = resolve_lora_selections(row.model, object, test::fixture_registry(), library);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, row.message);
    // Covers late faults too. An unreadable digest is met at the last library call, so this holds
    // only if nothing is written to the object until every check has passed, authoredPrompt
    // included.
    EXPECT_EQ(object, before);
  }
}

TEST(ResolveLoraSelections, StrengthOnTheBoundsOfBothRangesPasses) {
  // The model accepts 0 to 1.5, the LoRA 0.25 to 1.25: each bound of the narrower range passes.
  for (std::string scale : {"0.25", "1.25"}) {
    test::FixtureLoraLibrary library;
    json::Object object = object_of(selection(scale));
    EXPECT_TRUE(resolve_lora_selections("qor-sketch", object, test::fixture_registry(), library)) << scale;
  }
  // And a LoRA range wider than the model's: the model's bounds pass.
  for (std::string scale : {"0", "1.5"}) {
    test::FixtureLoraLibrary library;
    // The last two numbers widen the LoRA's range to -1 to 2, so the model's 0 to 1.5 becomes the
    // narrower one. A strength must lie within both ranges, which makes 0 and 1.5 the outermost
    // values that can pass.
    library.installations["ink-wash-1"].verified->scale = {1.0, -1.0, 2.0};
    json::Object object = object_of(selection(scale));
    EXPECT_TRUE(resolve_lora_selections("qor-sketch", object, test::fixture_registry(), library)) << scale;
  }
}

}  // namespace
}  // namespace qor::app::studio
