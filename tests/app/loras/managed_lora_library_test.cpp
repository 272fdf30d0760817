// The library the generation check resolves selections against, over a real managed root: the
// record it writes comes from the installed package, and a selection that no longer matches what
// is on disk is refused with the check's own texts.
#include <gtest/gtest.h>

#include <string>

#include "app/loras/managed_lora_library.hpp"
#include "app/studio/lora_selection.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "lora_library_commands_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

// The ids are pasted into the JSON text unescaped, so they must not contain quotes or backslashes.
// The object is returned by value because the parsed document is a temporary.
json::Object generation(const std::string& installation_id, const std::string& lora_id) {
  return *json::parse(R"({"model":"model-a","prompt":"ink","loras":[{"installationId":")" + installation_id +
                     R"(","loraId":")" + lora_id + R"(","scale":1,"useTrigger":false}]})")
      .value()
      .if_object();
}

class ManagedLoraLibraryTest : public LoraCommandsFixture {
 protected:
  // The library is built again for each call over the fixture's own root, so it sees what a test
  // has just installed or damaged. On success the request itself gains "_resolvedLoras".
  Status resolve(json::Object& request) {
    return app::studio::resolve_lora_selections("model-a", request, engine_->models.value(),
                                                *app::loras::managed_lora_library(store_.base / "data/managed-loras"));
  }
};

TEST_F(ManagedLoraLibraryTest, SelectionsResolveToTheInstalledPackagesRecord) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  json::Object request = generation("ink", "ink");
  ASSERT_EQ(text_of(resolve(request)), "ok");
  const json::Value& record = request.find("_resolvedLoras")->if_array()->front();
  // The hash is computed here from the installed folder, so the record must agree with the disk
  // and not just with the request. The compact form of a string includes its quotes.
  EXPECT_EQ(json::to_compact(*record.find("manifestSha256")),
            "\"" + formats::installed_lora_manifest_sha256(store_ / "ink").value() + "\"");
  EXPECT_EQ(json::to_compact(*record.find("compatibleModel")),
            R"({"graphFingerprint":")" + std::string(64, 'e') + R"(","id":"model-a","loraContractId":"custom-contract-v1"})");
  EXPECT_EQ(json::to_compact(*record.find("packageFileName")), R"("Ink.qorlora")");
  EXPECT_EQ(json::to_compact(*record.find("factorCount")), "1");
  // The request gives the scale as the integer 1, and the record writes it as a floating-point
  // number.
  EXPECT_EQ(json::to_compact(*record.find("scale")), "1.0");
}

TEST_F(ManagedLoraLibraryTest, SelectionsThatNoLongerMatchTheStoreAreRefused) {
  store_.install("ink", bound_lora("ink", "Ink", 'i', "model-a"), std::string("Ink.qorlora"));
  // The installation exists but holds the LoRA "ink", so the id "pen" contradicts it.
  json::Object other = generation("ink", "pen");
  EXPECT_EQ(text_of(resolve(other)), "The selected LoRA no longer matches its installed package.");
  json::Object missing = generation("gone", "ink");
  EXPECT_EQ(text_of(resolve(missing)), "The selected managed LoRA is missing or unsafe.");
  // The package was whole when installed; resolving checks the factor file's bytes again and names
  // the one that changed.
  store_.damage("ink");
  json::Object damaged = generation("ink", "ink");
  EXPECT_EQ(text_of(resolve(damaged)), "installed LoRA file failed verification: factors/0.a.fp16");
  // A refused request carries no resolved records at all.
  EXPECT_FALSE(damaged.contains("_resolvedLoras"));
}

}  // namespace
}  // namespace qor::test
