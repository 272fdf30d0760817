// The accepted contracts, the conversion targets offered to the front end, and the contracts a
// conversion runs against.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/conversion/conversion_targets.hpp"
#include "app/loras/accepted_contracts.hpp"
#include "core/json_writer.hpp"
#include "support/error_text.hpp"
#include "support/lora_family_fixture.hpp"

namespace qor::test {
namespace {

using app::conversion::ImageModelLoraContract;
using Contracts = std::vector<ImageModelLoraContract>;

// One model's contract changed one way, and which family (if any) accepts it.
struct AcceptCase {
  // Becomes the test's name suffix, so it has to be unique and made of letters and digits.
  std::string name;
  // Id handed to accepted_contract to get the starting contract, before the change is applied.
  std::string model;
  // Edits the test's own copy of the contract, so no row can affect another.
  std::function<void(ImageModelLoraContract&)> change;
  std::string family;  // "" when none
};

// Each row starts from a contract of the fixture and changes at most one field, so a failing row
// points at the field whose check broke. The rows that change nothing show that the starting
// contract is itself accepted, without which the refusals would prove little.
const std::vector<AcceptCase>& accept_cases() {
  // A generic lambda that leaves the contract as it is; it converts to the std::function member
  // like the others.
  const auto same = [](auto&) {};
  // Versions and ids are matched as exact text: "03" and "3 " are refused although both would read
  // as the number 3. Flux 2 takes one runtime version, while Krea 2 also accepts "3" but neither
  // "1" nor "4". A Krea 2 fingerprint has to belong to the same model id: one taken from another
  // roster model is refused.
  static const std::vector<AcceptCase> cases = {
      {"Flux2AsReported", "flux2-klein-9b-npu", same, "flux2"},
      {"Flux2WithRanks16And32", "flux2-klein-9b-npu", [](auto& c) { c.rank_classes = {16, 32}; }, ""},
      {"Flux2UpToStrength0999", "flux2-klein-9b-npu", [](auto& c) { c.scale_maximum = 0.999; }, ""},
      {"Flux2OnRuntimeVersion03", "flux2-klein-9b-npu", [](auto& c) { c.runtime_capability_version = "03"; }, ""},
      {"Flux2OnRuntimeVersion3AndABlank", "flux2-klein-9b-npu",
       [](auto& c) { c.runtime_capability_version = "3 "; }, ""},
      {"Flux2AllowingTwoSelections", "flux2-klein-9b-npu", [](auto& c) { c.maximum_selected = 2; }, ""},
      {"Flux2WithAShortFingerprint", "flux2-klein-9b-npu", [](auto& c) { c.graph_fingerprint.pop_back(); }, ""},
      {"ZImageFromStrengthZero", "z-image-turbo-512", same, "zimage"},
      {"ZImageFromHalfStrength", "z-image-turbo-512", [](auto& c) { c.scale_minimum = 0.5; }, ""},
      {"ZImageUnderAnotherModelId", "z-image-turbo-512", [](auto& c) { c.model_id = "z-image-turbo-1024"; }, ""},
      {"ZImageWithAnotherContractId", "z-image-turbo-512",
       [](auto& c) { c.contract_id = "zimage-turbo-512-factor-input-rank16-v2"; }, ""},
      {"Krea2OnRuntimeVersion2", "krea2-turbo-512", same, "krea2"},
      {"Krea2OnRuntimeVersion3", "krea2-realism-scale08-1024", [](auto& c) { c.runtime_capability_version = "3"; },
       "krea2"},
      {"Krea2OnRuntimeVersion1", "krea2-turbo-512", [](auto& c) { c.runtime_capability_version = "1"; }, ""},
      {"Krea2OnRuntimeVersion4", "krea2-turbo-512", [](auto& c) { c.runtime_capability_version = "4"; }, ""},
      {"Krea2WithAnotherRosterModelsFingerprint", "krea2-turbo-512",
       [](auto& c) { c.graph_fingerprint = fingerprint_of("krea2-realism-scale08-512"); }, ""},
      {"Krea2OffTheRoster", "krea2-turbo-512", [](auto& c) { c.model_id = "krea2-turbo-1024"; }, ""},
      {"Krea2OnTheFlux2Runtime", "krea2-turbo-512", [](auto& c) { c.runtime_capability_id = "qor-flux2-snapdragon"; },
       ""},
  };
  return cases;
}

class LoraCompatAccepted : public testing::TestWithParam<AcceptCase> {};

// All three family checks run on every contract, so a contract accepted by one family also has to
// be refused by the other two. With an empty family each comparison is false, and all three checks
// must refuse.
TEST_P(LoraCompatAccepted, OnlyTheExactRowIsAccepted) {
  ImageModelLoraContract c = accepted_contract(GetParam().model);
  GetParam().change(c);
  const std::string& family = GetParam().family;
  EXPECT_EQ(app::loras::is_accepted_flux2_klein_contract(c), family == "flux2");
  EXPECT_EQ(app::loras::is_accepted_zimage_contract(c), family == "zimage");
  EXPECT_EQ(app::loras::is_accepted_krea2_contract(c), family == "krea2");
}

// GoogleTest builds the test names from this lambda instead of from indexes, so a failure shows
// which row it was.
INSTANTIATE_TEST_SUITE_P(Cases, LoraCompatAccepted, testing::ValuesIn(accept_cases()),
                         [](const auto& info) { return info.param.name; });

// Models go in as Z-Image, sketch, Krea 2, Flux 2 and come out as Flux 2, Krea 2, Z-Image, which
// shows that the result is sorted by id and does not follow the input.
TEST(LoraCompatTargets, EveryAcceptedModelIsOfferedInIdOrderWithItsFamilysFacts) {
  // Accepted in everything but its id, so the id alone has to keep it out of the targets.
  ImageModelLoraContract unaccepted = accepted_contract("z-image-turbo-512");
  unaccepted.model_id = "qor-sketch";
  // The version is set to "3" so that the expected runtime below shows the version this model
  // reported, not one fixed for the family.
  ImageModelLoraContract krea2 = accepted_contract("krea2-turbo-512");
  krea2.runtime_capability_version = "3";
  json::Object models;
  models.push_back("z-image-turbo-512", model_entry(accepted_contract("z-image-turbo-512"), "Z-Image Turbo 512"));
  models.push_back("qor-sketch", model_entry(unaccepted, "Sketch"));
  // No display name is given here, and the expected target carries the model id as its name.
  models.push_back("krea2-turbo-512", model_entry(krea2));
  models.push_back("flux2-klein-9b-npu", model_entry(accepted_contract("flux2-klein-9b-npu"), "FLUX.2 Klein"));
  // An entry without any contract is passed over and does not make the whole collection fail.
  models.push_back("no-contract", json::Object());
  json::Object list;
  list.push_back("models", std::move(models));

  // Shared by all three targets: the fixed scale is 1.0 even for Z-Image, whose minimum is 0.0.
  const std::string fixed = R"("fixedScale":1.0,)";
  // The comparison is on the whole compact text, so it also pins the alphabetical member order and
  // the form of the numbers, 1.0 for scales but 16 for a rank. Renaming or reordering a member
  // breaks it.
  EXPECT_EQ(json::to_compact(app::conversion::collect_lora_conversion_targets(list)),
            R"([{"candidateFamily":"flux2-klein-9b","contractId":"flux2-klein-9b-factor-input-rank16-v1",)" + fixed +
                R"("maximumScale":1.0,"minimumScale":1.0,"modelId":"flux2-klein-9b-npu","name":"FLUX.2 Klein",)"
                R"("rankClass":16,"runtime":{"id":"qor-flux2-snapdragon","version":"3"}},)"
                R"({"candidateFamily":"krea2","contractId":"krea2-factor-input-rank32-v1",)" +
                fixed +
                R"("maximumScale":1.0,"minimumScale":1.0,"modelId":"krea2-turbo-512","name":"krea2-turbo-512",)"
                R"("rankClass":32,"runtime":{"id":"qor-krea2-snapdragon","version":"3"}},)"
                R"({"candidateFamily":"zimage-turbo-512","contractId":"zimage-turbo-512-factor-input-rank16-v1",)" +
                fixed +
                R"("maximumScale":1.0,"minimumScale":0.0,"modelId":"z-image-turbo-512","name":"Z-Image Turbo 512",)"
                R"("rankClass":16,"runtime":{"id":"qor-zimage-snapdragon","version":"2"}}])");

  // The models have to be an object keyed by id. An array gives no targets even though its one
  // entry holds an accepted contract, and a list without "models" gives none either; neither case
  // is an error.
  json::Object as_array;
  as_array.push_back("models", json::Array{model_entry(accepted_contract("z-image-turbo-512"))});
  EXPECT_TRUE(app::conversion::collect_lora_conversion_targets(as_array).empty());
  EXPECT_TRUE(app::conversion::collect_lora_conversion_targets(json::Object()).empty());
}

// Covers the order of the result and the three refusals: a model that is not in the list, one
// requested twice, and one that is listed with a contract no family accepts.
TEST(LoraCompatTargets, ARequestsContractsAreCollectedInOrderAndEachModelOnce) {
  // Present in the list below but under an id that is not accepted, so asking for it gives the
  // contract message and not the "not installed" one.
  ImageModelLoraContract sketch = accepted_contract("z-image-turbo-512");
  sketch.model_id = "qor-sketch";
  const json::Value models = model_list({accepted_contract("z-image-turbo-512"), accepted_contract("krea2-turbo-512"),
                                         accepted_contract("krea2-realism-scale08-512"), sketch});
  using app::conversion::collect_conversion_model_contracts;
  // Requested in the reverse of id order on purpose, so that request order and sorted order can be
  // told apart below.
  auto found = collect_conversion_model_contracts({"krea2-turbo-512", "krea2-realism-scale08-512"}, models);
  ASSERT_TRUE(found) << found.error().message;
  // The ids come back as a std::set, which loses the request order; the check on the first
  // contract after it is what pins that order.
  EXPECT_EQ(app::conversion::conversion_target_model_ids(*found),
            (std::set<std::string>{"krea2-realism-scale08-512", "krea2-turbo-512"}));
  EXPECT_EQ((*found)[0].model_id, "krea2-turbo-512");
  // The repeat is refused before its contract would be read (and fail as missing).
  EXPECT_EQ(text_of(collect_conversion_model_contracts({"absent-a", "absent-a"}, json::Object())),
            "The compatible image model is not installed.");
  EXPECT_EQ(text_of(collect_conversion_model_contracts({"z-image-turbo-512", "z-image-turbo-512"}, models)),
            "Choose each compatible image model only once.");
  // The first model is fine and the second is not: one unaccepted model refuses the whole request,
  // with no partial result.
  EXPECT_EQ(text_of(collect_conversion_model_contracts({"z-image-turbo-512", "qor-sketch"}, models)),
            "That image model does not expose a supported, physically accepted LoRA conversion contract.");
  EXPECT_EQ(text_of(collect_conversion_model_contracts({"absent"}, models)),
            "The compatible image model is not installed.");
}

// Two contracts may name different models and still count as the same, since the two Krea 2 models
// here do not differ. A different runtime version or scale minimum alone is enough to make them
// differ.
TEST(LoraCompatTargets, RosterModelsShareOneContractAndFamiliesDiffer) {
  using app::conversion::models_differ_in_lora_contract;
  // With no contract or just one there is nothing to compare, so the answer is false.
  EXPECT_FALSE(models_differ_in_lora_contract({}));
  EXPECT_FALSE(models_differ_in_lora_contract({accepted_contract("z-image-turbo-512")}));
  EXPECT_FALSE(models_differ_in_lora_contract(
      {accepted_contract("krea2-turbo-512"), accepted_contract("krea2-realism-ns-scale08-512")}));
  EXPECT_TRUE(models_differ_in_lora_contract(
      {accepted_contract("flux2-klein-9b-npu"), accepted_contract("z-image-turbo-512")}));
  // Only the runtime version is changed, on a model that was just shown not to differ from
  // krea2-turbo-512.
  ImageModelLoraContract v3 = accepted_contract("krea2-realism-ns-scale08-512");
  v3.runtime_capability_version = "3";
  EXPECT_TRUE(models_differ_in_lora_contract({accepted_contract("krea2-turbo-512"), v3}));
  // Same model on both sides; only the lower scale limit is moved, to 0.5.
  ImageModelLoraContract wider = accepted_contract("krea2-turbo-512");
  wider.scale_minimum = 0.5;
  EXPECT_TRUE(models_differ_in_lora_contract({accepted_contract("krea2-turbo-512"), wider}));
}

// A source family and the requested models, and the models the conversion runs against or its
// refusal.
struct ResolveCase {
  std::string name;
  // Kept as a JSON value, not a string, so that a row can pass something that is not text, such as
  // null.
  json::Value family;
  // Each id is turned into its accepted contract by the test, so a refusal comes from the family
  // or the combination and not from a bad contract.
  std::vector<std::string> models;
  std::string expected;  // the model ids joined by " ", or the message
};

// Given when the family is unknown, is not text, or does not fit the requested models.
const std::string kNoConverter = "The selected source and image models do not share an accepted LoRA converter.";
// A Krea 2 source has its own message, used both for an empty request and for one with no Krea 2
// model.
const std::string kNoKrea2 = "Choose at least one supported Krea 2 LoRA target.";
// The five Krea 2 models in ascending id order, joined by single spaces just as the test joins the
// ids it gets back.
const std::string kRoster =
    "krea2-realism-ns-scale08-1024 krea2-realism-ns-scale08-512 krea2-realism-scale08-1024 "
    "krea2-realism-scale08-512 krea2-turbo-512";

// A Krea 2 source expands to the whole roster whichever of its models are requested:
// krea2-turbo-512 alone gives all five. Flux 2 and Z-Image run against just their one model, and a
// second model of another family is refused. The family name is matched with its case, so "KREA2"
// is unknown.
const std::vector<ResolveCase>& resolve_cases() {
  static const std::vector<ResolveCase> cases = {
      {"Krea2TurboAloneRunsAgainstTheWholeRoster", "krea2", {"krea2-turbo-512"}, kRoster},
      {"Krea2TwoRosterModelsRunAgainstTheWholeRoster",
       "krea2",
       {"krea2-realism-scale08-512", "krea2-turbo-512"},
       kRoster},
      {"Krea2SourceWithZImage", "krea2", {"z-image-turbo-512"}, kNoKrea2},
      {"Krea2SourceWithNoModel", "krea2", {}, kNoKrea2},
      {"Flux2SourceWithKrea2Turbo", "flux2-klein-9b", {"krea2-turbo-512"}, kNoConverter},
      {"Flux2SourceWithItsModel", "flux2-klein-9b", {"flux2-klein-9b-npu"}, "flux2-klein-9b-npu"},
      {"ZImageSourceWithItsModel", "zimage-turbo-512", {"z-image-turbo-512"}, "z-image-turbo-512"},
      {"ZImageSourceWithTwoModels", "zimage-turbo-512", {"z-image-turbo-512", "flux2-klein-9b-npu"}, kNoConverter},
      {"AnotherFamily", "sdxl", {"z-image-turbo-512"}, kNoConverter},
      {"AFamilyThatIsNotText", json::Value(nullptr), {"z-image-turbo-512"}, kNoConverter},
      {"AFamilyInCapitals", "KREA2", {"krea2-turbo-512"}, kNoConverter},
  };
  return cases;
}

class LoraCompatResolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(LoraCompatResolve, ChoosesTheContractsOfTheConversion) {
  Contracts requested;
  for (const std::string& id : GetParam().models) requested.push_back(accepted_contract(id));
  const auto resolved = app::conversion::resolve_conversion_contracts(GetParam().family, requested);
  // Stays empty on a refusal; the final check then compares the error text instead.
  std::string ids;
  if (resolved) {
    for (const auto& c : *resolved) {
      ids += (ids.empty() ? "" : " ") + c.model_id;
      // The roster adds models that were not requested, and each must carry its own fingerprint
      // and not that of the contract it was expanded from.
      EXPECT_EQ(c.graph_fingerprint, fingerprint_of(c.model_id)) << c.model_id;
    }
  }
  EXPECT_EQ(resolved ? ids : text_of(resolved), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoraCompatResolve, testing::ValuesIn(resolve_cases()),
                         [](const auto& info) { return info.param.name; });

// The two contracts passed in have different runtime versions, so the "3" found in all five
// results can only come from the first.
TEST(LoraCompatTargets, TheRosterCopiesTheFirstContractExceptIdAndFingerprint) {
  ImageModelLoraContract first = accepted_contract("krea2-realism-scale08-1024");
  first.runtime_capability_version = "3";
  const auto roster = app::conversion::krea2_lora_targets({first, accepted_contract("krea2-turbo-512")});
  ASSERT_TRUE(roster) << roster.error().message;
  // An ASSERT, as a wrong count should stop the test before the results are looked at one by one.
  ASSERT_EQ(roster->size(), 5u);
  for (const ImageModelLoraContract& c : *roster) {
    EXPECT_EQ(c.runtime_capability_version, "3");
    // Acceptance depends on id and fingerprint matching, so this fails if either one were copied
    // from the first contract.
    EXPECT_TRUE(app::loras::is_accepted_krea2_contract(c)) << c.model_id;
  }
  const auto models = app::conversion::conversion_compatible_models(*roster);
  ASSERT_EQ(models.size(), 5u);
  // Last of the five, since the roster is in ascending id order.
  EXPECT_EQ(models[4], (formats::CompatibleModel{"krea2-turbo-512", "krea2-factor-input-rank32-v1",
                                                 fingerprint_of("krea2-turbo-512")}));
}

TEST(LoraCompatTargets, TheLicenceRecordIsFoundByItsExactPath) {
  // The sizes serve to tell the records apart. Record two differs from the wanted path only in
  // case, and records three and four share the exact path, so a size of 3 means an exact match and
  // the first one found.
  const std::vector<formats::lora_bundle::FileRecord> files = {
      {"payload/factors/0000-a.fp16", 1, ""}, {"payload/license.txt", 2, ""}, {"payload/LICENSE.txt", 3, ""},
      {"payload/LICENSE.txt", 4, ""}};
  const auto* found = app::conversion::find_license_file_record(files);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->size, 3u);
  // Without an exact match the result is null, which callers have to check before reading the
  // record.
  EXPECT_EQ(app::conversion::find_license_file_record({files[0], files[1]}), nullptr);
}

}  // namespace
}  // namespace qor::test
