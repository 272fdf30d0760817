// Which LoRA may run on which image model: the supported interfaces, the binding to one model's
// contract (Krea 2 portability included), and the lists of models and ids around them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/loras/lora_compatibility.hpp"
#include "support/error_text.hpp"
#include "support/lora_family_fixture.hpp"

namespace qor::test {
namespace {

using app::loras::ImageModelLoraContract;
using formats::CompatibleModel;
using formats::lora_bundle::Manifest;

// Starts from a known good LoRA manifest, changes one thing, and checks whether the compatibility
// rules still accept it. The interface table looks at the LoRA alone, while the binding table
// pairs it with a model's contract that may be changed too. Both are run as parameterised tests,
// each case on a fresh manifest. The remaining tests cover the record a carried Krea 2 LoRA is
// bound to, and the collecting, checking and deduplicating of models and ids.
std::string upper_hex(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Same hex digits, other letter case. Both tables expect a refusal, so fingerprints are compared
// as exact text.
void capitalise_fingerprint(Manifest& m) {
  std::string& fingerprint = m.compatible_models[0].graph_fingerprint;
  fingerprint = upper_hex(fingerprint);
}

// A family's LoRA changed one way, and whether it declares a supported interface.
struct InterfaceCase {
  // Becomes part of the test's name, so it has to be unique and hold no blanks or punctuation.
  std::string name;
  std::string family;
  // Works on the manifest in place; an empty lambda leaves it as built.
  std::function<void(Manifest&)> change;
  bool supported;
};

// The table is built on the first call and then kept, so the returned reference stays valid for
// the whole run.
const std::vector<InterfaceCase>& interface_cases() {
  // The families differ in strictness. Z-Image and FLUX.2 are refused as soon as a strength limit
  // moves, while Krea 2 passes with a range from 0 to 2 and fails when the top is 0.8, below one.
  // Krea 2 also accepts runtime versions 2 and 3, but not 4.
  static const std::vector<InterfaceCase> cases = {
      {"ZImageAsBuilt", "zimage-turbo-512", [](Manifest&) {}, true},
      {"ZImageUpToStrengthTwo", "zimage-turbo-512", [](Manifest& m) { m.scale.maximum = 2.0; }, false},
      {"ZImageDefaultingToHalfStrength", "zimage-turbo-512", [](Manifest& m) { m.scale.default_scale = 0.5; }, false},
      {"ZImageOnRuntimeVersion02", "zimage-turbo-512", [](Manifest& m) { m.runtime.version = "02"; }, false},
      {"ZImageOfRankClass32", "zimage-turbo-512", [](Manifest& m) { m.rank_class = 32; }, false},
      {"ZImageWithTwoFactorsSwapped", "zimage-turbo-512", [](Manifest& m) { std::swap(m.factors[0], m.factors[1]); },
       false},
      {"ZImageDeclaringAnotherFingerprint", "zimage-turbo-512",
       [](Manifest& m) { m.compatible_models[0].graph_fingerprint = std::string(64, 'a'); }, false},
      {"ZImageDeclaringOnlyAnotherModel", "zimage-turbo-512",
       [](Manifest& m) { m.compatible_models[0].id = "z-image-turbo-1024"; }, false},
      {"ZImageInFormatOneDeclaringItsModel", "zimage-turbo-512",
       [](Manifest& m) {
         // Format one names its model in a single field instead of a list. The entry has to be
         // copied before the list is cleared.
         m.format_version = 1;
         m.compatible_model = m.compatible_models[0];
         m.compatible_models.clear();
       },
       true},
      {"ZImageInFormatOneWithoutAModel", "zimage-turbo-512",
       [](Manifest& m) {
         // The list is emptied and nothing is copied over, so no model is declared and the LoRA is
         // refused.
         m.format_version = 1;
         m.compatible_models.clear();
       },
       false},
      {"Flux2AsBuilt", "flux2-klein-9b", [](Manifest&) {}, true},
      {"Flux2FromHalfStrength", "flux2-klein-9b", [](Manifest& m) { m.scale.minimum = 0.5; }, false},
      {"Flux2OnRuntimeVersion2", "flux2-klein-9b", [](Manifest& m) { m.runtime.version = "2"; }, false},
      {"Krea2OnRuntimeVersion3", "krea2", [](Manifest&) {}, true},
      {"Krea2OnRuntimeVersion2", "krea2", [](Manifest& m) { m.runtime.version = "2"; }, true},
      {"Krea2OnRuntimeVersion4", "krea2", [](Manifest& m) { m.runtime.version = "4"; }, false},
      {"Krea2WithAWideStrengthRange", "krea2", [](Manifest& m) { m.scale = {1.0, 0.0, 2.0}; }, true},
      {"Krea2BelowStrengthOne", "krea2", [](Manifest& m) { m.scale = {0.5, 0.5, 0.8}; }, false},
      {"Krea2WithAFingerprintInCapitals", "krea2",
       [](Manifest& m) { capitalise_fingerprint(m); },
       false},
      {"Krea2DeclaringAModelOffTheRoster", "krea2", [](Manifest& m) { m.compatible_models[0].id = "krea2-turbo-1024"; },
       false},
      {"Krea2DeclaringAnotherRosterModelsFingerprint", "krea2",
       [](Manifest& m) { m.compatible_models[0].graph_fingerprint = fingerprint_of("krea2-realism-scale08-512"); },
       false},
      {"Krea2OnAnotherRuntime", "krea2", [](Manifest& m) { m.runtime.id = "qor-krea2-snapdragon-x"; }, false},
  };
  return cases;
}

class LoraCompatInterface : public testing::TestWithParam<InterfaceCase> {};

TEST_P(LoraCompatInterface, IsSupportedOnlyAsTheTableGivesIt) {
  // The manifest is a value of its own, so one case's change cannot reach the next.
  Manifest m = family_lora_manifest(GetParam().family);
  GetParam().change(m);
  EXPECT_EQ(app::loras::declares_supported_lora_interface(m), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoraCompatInterface, testing::ValuesIn(interface_cases()),
                         [](const auto& info) { return info.param.name; });

// A family's LoRA and a model's contract, each changed one way, and the binding or the message.
struct BindingCase {
  std::string name;
  std::string family;
  std::function<void(Manifest&)> change_lora;
  // The accepted contract the case starts from. The change may rename it, so the id in the
  // expected result can be another one.
  std::string model;
  std::function<void(ImageModelLoraContract&)> change_model;
  std::string expected;  // the bound record's id, or the message
};

// These three texts report a LoRA that fails the interface of its model's family; a mismatch of
// model or runtime gives the text of not_compatible instead. "Family Sample" is the fixture LoRA's
// name.
const std::string kZImageInterface =
    "Family Sample does not satisfy this model's accepted Z-Image LoRA factor interface.";
const std::string kFlux2Interface =
    "Family Sample does not satisfy this model's accepted FLUX.2 LoRA factor interface.";
const std::string kKrea2Interface = "Family Sample does not satisfy this model's accepted LoRA factor interface.";

// Takes the id the contract has after its change, which is "other-model" for a contract renamed by
// make_other_model.
std::string not_compatible(std::string_view model) {
  return "Family Sample is not compatible with this exact " + std::string(model) + " graph and runtime.";
}

// Declares one model of another contract, with the Z-Image runtime.
void declare_other_model(Manifest& m) {
  // Replaces the whole list, so the LoRA's own model is no longer declared. All three values equal
  // those set in make_other_model; a binding to that contract depends on the match.
  m.compatible_models = {{"other-model", "other-contract-v1", std::string(64, 'e')}};
}

// Changes the model, contract, fingerprint and ranks but leaves the runtime as it was. That is why
// a Z-Image LoRA can still bind here and a FLUX.2 one cannot.
void make_other_model(ImageModelLoraContract& c) {
  c.model_id = "other-model";
  c.contract_id = "other-contract-v1";
  c.graph_fingerprint = std::string(64, 'e');
  c.rank_classes = {8};
}

// The copy must come before the clear, which would otherwise destroy the entry being read.
void to_format_one(Manifest& m) {
  m.format_version = 1;
  m.compatible_model = m.compatible_models[0];
  m.compatible_models.clear();
}

const std::vector<BindingCase>& binding_cases() {
  // Generic, so the same empty change fits both the manifest and the contract column.
  const auto same = [](auto&) {};
  // Krea 2 is the portable family: versions 2 and 3 work with each other in both directions, and a
  // LoRA made for one roster model binds to another. Format one takes that away and ties it to the
  // model it names. The row with cleared factors still gets the compatibility message, which shows
  // that the model is judged before the factors.
  static const std::vector<BindingCase> cases = {
      {"ZImageOnItsModel", "zimage-turbo-512", same, "z-image-turbo-512", same, "z-image-turbo-512"},
      {"ZImageUpToStrengthTwo", "zimage-turbo-512", [](Manifest& m) { m.scale.maximum = 2.0; }, "z-image-turbo-512",
       same, kZImageInterface},
      {"ZImageOnAModelAcceptingRanks16And32", "zimage-turbo-512", same, "z-image-turbo-512",
       [](auto& c) { c.rank_classes = {16, 32}; }, kZImageInterface},
      {"ZImageOnAFlux2ModelBeforeAnyFactorCheck", "zimage-turbo-512", [](Manifest& m) { m.factors.clear(); },
       "flux2-klein-9b-npu", same, not_compatible("flux2-klein-9b-npu")},
      {"ZImageOnAModelOfAnotherFingerprint", "zimage-turbo-512", same, "z-image-turbo-512",
       [](auto& c) { c.graph_fingerprint = std::string(64, 'a'); }, kZImageInterface},
      {"Flux2OnItsModel", "flux2-klein-9b", same, "flux2-klein-9b-npu", same, "flux2-klein-9b-npu"},
      {"Flux2FromHalfStrength", "flux2-klein-9b", [](Manifest& m) { m.scale.minimum = 0.5; }, "flux2-klein-9b-npu",
       same, kFlux2Interface},
      {"Krea2Version3OnAVersion2Model", "krea2", same, "krea2-turbo-512", same, "krea2-turbo-512"},
      {"Krea2Version2OnAVersion3Model", "krea2", [](Manifest& m) { m.runtime.version = "2"; }, "krea2-turbo-512",
       [](auto& c) { c.runtime_capability_version = "3"; }, "krea2-turbo-512"},
      {"Krea2OnAVersion1Model", "krea2", same, "krea2-turbo-512", [](auto& c) { c.runtime_capability_version = "1"; },
       not_compatible("krea2-turbo-512")},
      {"Krea2CarriedToAnotherRosterModel", "krea2", same, "krea2-realism-ns-scale08-1024", same,
       "krea2-realism-ns-scale08-1024"},
      {"Krea2OfFormatOneStaysOnItsModel", "krea2", to_format_one, "krea2-realism-ns-scale08-1024", same,
       not_compatible("krea2-realism-ns-scale08-1024")},
      {"Krea2OfFormatOneOnItsModel", "krea2", to_format_one, "krea2-turbo-512", same, "krea2-turbo-512"},
      {"Krea2WithAFingerprintInCapitals", "krea2",
       [](Manifest& m) { capitalise_fingerprint(m); },
       "krea2-turbo-512", same, not_compatible("krea2-turbo-512")},
      {"Krea2BelowTheModelsStrength", "krea2", [](Manifest& m) { m.scale = {0.5, 0.5, 0.8}; }, "krea2-turbo-512", same,
       kKrea2Interface},
      {"Krea2OnAModelOffTheRoster", "krea2", same, "krea2-turbo-512", [](auto& c) { c.model_id = "krea2-turbo-1024"; },
       kKrea2Interface},
      {"OtherContractDeclaredExactly", "zimage-turbo-512", declare_other_model, "z-image-turbo-512", make_other_model,
       "other-model"},
      {"OtherContractDeclaredWithAnotherFingerprint", "zimage-turbo-512",
       [](Manifest& m) {
         // Has to run first, because it replaces the list and would undo the fingerprint set on
         // the next line.
         declare_other_model(m);
         m.compatible_models[0].graph_fingerprint = std::string(64, 'f');
       },
       "z-image-turbo-512", make_other_model, not_compatible("other-model")},
      {"OtherContractOnAnotherRuntime", "flux2-klein-9b", declare_other_model, "z-image-turbo-512", make_other_model,
       not_compatible("other-model")},
      {"FormatOneWithoutAModel", "zimage-turbo-512",
       [](Manifest& m) {
         // Without a declared model even the family's own contract is refused, with the
         // compatibility message and not the interface one.
         m.format_version = 1;
         m.compatible_models.clear();
       },
       "z-image-turbo-512", same, not_compatible("z-image-turbo-512")},
  };
  return cases;
}

class LoraCompatBinding : public testing::TestWithParam<BindingCase> {};

TEST_P(LoraCompatBinding, BindsTheLoraToTheModelOrSaysWhyNot) {
  const BindingCase& c = GetParam();
  // The manifest and the contract are both local copies, changed before any check runs.
  Manifest m = family_lora_manifest(c.family);
  c.change_lora(m);
  ImageModelLoraContract contract = accepted_contract(c.model);
  c.change_model(contract);
  const auto bound = app::loras::check_lora_model_interface(m, contract);
  // Compares one string either way: the id of the record on success, the message on failure.
  EXPECT_EQ(bound ? bound->id : text_of(bound), c.expected);
  // The yes-or-no form and the form without a record must agree with the binding on each row, so a
  // rule changed in one of them alone shows up here.
  EXPECT_EQ(app::loras::lora_fits_model_contract(m, contract), bound.has_value());
  EXPECT_EQ(text_of(app::loras::check_lora_model_compatibility(m, contract)), bound ? "ok" : c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoraCompatBinding, testing::ValuesIn(binding_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LoraCompat, AKrea2LoraCarriedToAnotherRosterModelIsBoundToThatModelsOwnRecord) {
  // The manifest declares krea2-turbo-512, so this binding succeeds through portability and not
  // through a declared entry.
  const auto bound = app::loras::check_lora_model_interface(family_lora_manifest("krea2"),
                                                            accepted_contract("krea2-realism-ns-scale08-1024"));
  ASSERT_TRUE(bound) << bound.error().message;
  // All three fields belong to the target model. Returning the LoRA's own declared record would
  // give the wrong id and fingerprint.
  EXPECT_EQ(*bound, (CompatibleModel{"krea2-realism-ns-scale08-1024", "krea2-factor-input-rank32-v1",
                                     fingerprint_of("krea2-realism-ns-scale08-1024")}));
}

TEST(LoraCompat, InstalledModelsThatAcceptALoraComeInIdOrder) {
  // The same contract as the Z-Image model under another id. It is missing from the Z-Image result
  // below, so matching everything but the id is not enough.
  ImageModelLoraContract sketch = accepted_contract("z-image-turbo-512");
  sketch.model_id = "qor-sketch";
  // Listed out of id order on purpose: turbo stands before realism here and after it in the
  // result.
  json::Value models = model_list({accepted_contract("krea2-turbo-512"), accepted_contract("z-image-turbo-512"),
                                   accepted_contract("krea2-realism-ns-scale08-1024"),
                                   accepted_contract("flux2-klein-9b-npu"), sketch});
  // A model whose contract cannot be read is left out quietly.
  models.find("models")->if_object()->push_back("broken", json::Object());
  auto ids = [&](const Manifest& m) {
    std::vector<std::string> out;
    for (const auto& c : app::loras::collect_installed_model_contracts(models, m)) out.push_back(c.model_id);
    return out;
  };
  EXPECT_EQ(ids(family_lora_manifest("krea2")),
            (std::vector<std::string>{"krea2-realism-ns-scale08-1024", "krea2-turbo-512"}));
  // The Z-Image and FLUX.2 LoRAs each find just their own model, where the Krea 2 one finds two.
  EXPECT_EQ(ids(family_lora_manifest("zimage-turbo-512")), std::vector<std::string>{"z-image-turbo-512"});
  EXPECT_EQ(ids(family_lora_manifest("flux2-klein-9b")), std::vector<std::string>{"flux2-klein-9b-npu"});

  auto array_of_models = json::Object();
  // An array where an object is expected gives an empty result, and so does a list without a
  // "models" entry.
  array_of_models.push_back("models", json::Array());
  EXPECT_TRUE(app::loras::collect_installed_model_contracts(array_of_models, family_lora_manifest("krea2")).empty());
  EXPECT_TRUE(app::loras::collect_installed_model_contracts(json::Object(), family_lora_manifest("krea2")).empty());
}

TEST(LoraCompat, ModelContractsAreCollectedInIdOrderUntilTheFirstMissingModel) {
  // Z-Image is stored first, so the order checked below cannot come from the stored list.
  const json::Value models = model_list({accepted_contract("z-image-turbo-512"), accepted_contract("krea2-turbo-512")});
  auto found = app::loras::collect_model_lora_contracts({"krea2-turbo-512", "z-image-turbo-512"}, models);
  ASSERT_TRUE(found) << found.error().message;
  // Stops the test on a wrong count before the entries are read by index.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].model_id, "krea2-turbo-512");
  EXPECT_EQ((*found)[1].model_id, "z-image-turbo-512");
  // Collecting stops at "absent", so the malformed "bad id" after it is never judged and the
  // message is about the missing model.
  EXPECT_EQ(text_of(app::loras::collect_model_lora_contracts({"z-image-turbo-512", "absent", "bad id"}, models)),
            "The compatible image model is not installed.");
}

TEST(LoraCompat, ModelIdsAreWordsOfAtMostAHundredCharactersKeptOnceEach) {
  using app::loras::validate_model_ids;
  // Empty, one character over the limit, a dot, a letter outside ASCII and a blank.
  for (const std::string& bad : {std::string(), std::string(101, 'a'), std::string("model.one"),
                                 std::string("mod\xc3\xa9l"), std::string("a b")}) {
    // One bad id refuses the whole list, even after a good one.
    EXPECT_EQ(text_of(validate_model_ids({"good", bad})), "Select a valid installed model.") << bad;
  }
  // Exactly 100 characters are allowed, as are capitals, digits, "_" and "-"; the order is kept.
  EXPECT_EQ(validate_model_ids({std::string(100, 'a'), "A_b-9"}).value(),
            (std::vector<std::string>{std::string(100, 'a'), "A_b-9"}));
  // The first appearance decides the place, and letter case counts: "B" is kept beside "b".
  EXPECT_EQ(app::loras::dedupe_model_ids({"a", "b", "a", "B", "b"}), (std::vector<std::string>{"a", "b", "B"}));
}

}  // namespace
}  // namespace qor::test
