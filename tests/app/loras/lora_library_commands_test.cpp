// The LoRA library's commands over a real managed root: the listing and the per-model inventory,
// which take no admission.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/loras/lora_commands.hpp"
#include "core/json_writer.hpp"
#include "lora_library_commands_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
namespace loras = app::loras;

// ---- listing and inventory ----

using LoraLibraryListing = LoraCommandsFixture;

TEST_F(LoraLibraryListing, ManagedLorasVerifyEveryInstallationInFullWithoutAnyHold) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  store_.install("pen", bound_lora("pen", "Pen", 'p', "model-a"), std::string("pen.qorlora"));
  store_.damage("pen");
  ASSERT_TRUE(coordinator_.acquire_model_maintenance());  // a maintenance operation runs meanwhile

  auto listed = loras::get_managed_loras(services_);
  ASSERT_TRUE(listed) << listed.error().message;
  const json::Array& rows = *listed->find("loras")->if_array();
  ASSERT_EQ(listed->if_object()->size(), 1u);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::to_compact(*rows[0].find("installationId")), R"("ink")");
  EXPECT_EQ(json::to_compact(*rows[0].find("verified")), "true");
  EXPECT_EQ(json::to_compact(*rows[0].find("files")), "3");
  EXPECT_EQ(json::to_compact(*rows[0].find("packageFileName")), R"("Ink.qorlora")");
  EXPECT_EQ(json::to_compact(*rows[1].find("name")), R"("LoRA Verification Required")");
  EXPECT_EQ(json::to_compact(*rows[1].find("error")), R"("installed LoRA file failed verification: factors/0.a.fp16")");
  EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(LoraLibraryListing, ManagedLorasReportARootThatCannotBePrepared) {
  fs::create_directories(store_.base / "outside");
  fs::create_directory_symlink(store_.base / "outside", store_.base / "linked");
  services_.managed_root = store_.base / "linked";
  EXPECT_EQ(text_of(loras::get_managed_loras(services_)), "The LoRA storage root is redirected or unsafe.");
}

struct RefusedInventory {
  std::string name;
  std::vector<std::string> models;
  std::string message;
};

void PrintTo(const RefusedInventory& c, std::ostream* os) { *os << c.name; }

class LoraInventoryRefusal : public LoraCommandsFixture, public testing::WithParamInterface<RefusedInventory> {};

TEST_P(LoraInventoryRefusal, InventoryIsRefusedBeforeTheEngineIsAsked) {
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, GetParam().models)), GetParam().message);
  EXPECT_TRUE(engine_->calls.empty());
}

constexpr const char* kCount = "Choose between 1 and 256 models for LoRA inventory.";

INSTANTIATE_TEST_SUITE_P(
    Requests, LoraInventoryRefusal,
    testing::Values(RefusedInventory{"NoModels", {}, kCount},
                    // The count is checked first, even when every id is malformed.
                    RefusedInventory{"TwoHundredFiftySevenModels", std::vector<std::string>(257, "a.b"), kCount},
                    RefusedInventory{"AnIdWithADot", {"model-a", "model.v1"}, "Select a valid installed model."},
                    RefusedInventory{"AnIdWithASpace", {"my model"}, "Select a valid installed model."},
                    RefusedInventory{"AnIdOf101Characters", {std::string(101, 'a')}, "Select a valid installed model."}),
    [](const testing::TestParamInfo<RefusedInventory>& info) { return info.param.name; });

TEST_F(LoraLibraryListing, InventoryListsEachRequestedModelOnceFromTheReceiptsAlone) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  store_.install("pen", bound_lora("pen", "Pen", 'p', "model-a"), std::string("pen.qorlora"));
  store_.damage("pen");  // only its payload: the receipt still lists it
  store_.install("old", bound_lora("old", "Old", 'o', "model-a"), std::string("old.qorlora"));
  write_installed_file(store_ / "old/.qorlora-install.json", "{}");  // a damaged receipt: left out
  // 256 ids, all but one the same model.
  std::vector<std::string> models(255, "model-a");
  models.push_back("model-b");

  auto lists = loras::get_loras_for_models(services_, models);
  ASSERT_TRUE(lists) << lists.error().message;
  const json::Value& by_model = *lists->find("lorasByModel");
  ASSERT_EQ(by_model.if_object()->size(), 2u);
  std::vector<std::string> rows;
  for (const json::Value& row : *by_model.find("model-a")->if_array()) {
    rows.push_back(json::to_compact(*row.find("installationId")) + " " + json::to_compact(*row.find("verified")));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{R"("ink" false)", R"("pen" false)"}));
  EXPECT_EQ(json::to_compact(*by_model.find("model-b")), "[]");
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"/api/models"}));
  EXPECT_TRUE(coordinator_free());
}

TEST_F(LoraLibraryListing, InventoryFailsWithTheFirstModelWhoseContractCannotBeRead) {
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, {"model-a", "model-gone", "model-x"})),
            "The compatible image model is not installed.");
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, {"model-x"})),
            "The compatible image model does not declare a signed LoRA contract.");
  engine_->models = fail("The internal engine is not running. Restart AI Qor Studio.");
  EXPECT_EQ(text_of(loras::get_loras_for_models(services_, {"model-a"})),
            "The internal engine is not running. Restart AI Qor Studio.");
}

}  // namespace
}  // namespace qor::test
