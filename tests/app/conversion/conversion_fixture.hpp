#pragma once
// A whole conversion's surroundings in one temporary folder: the resource runtime with the
// stand-in Z-Image converter, a generated sparse Z-Image source and its inspection, the state
// folder with the staging folder, the site the pipeline reads, and a step hook that lets a test
// change the disk at one named point of a run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/conversion/conversion_pipeline.hpp"
#include "app/conversion/converter_family.hpp"
#include "formats/conversion/lora_safetensors.hpp"
#include "platform/step_hook.hpp"
#include "support/lora_family_fixture.hpp"
#include "converter_fixture.hpp"

namespace qor::test {

// What the test does at a named step of the run under way (one run at a time).
inline std::function<void(std::string_view)>& conversion_step_action() {
  static std::function<void(std::string_view)> action;
  return action;
}

class ConversionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    converter.install_stand_in(app::conversion::zimage_converter_family());
    // The call builds the source the inspection takes for Z-Image.
    (void)converter.call(app::conversion::zimage_converter_family(), "", {});
    auto inspected = formats::inspect_safetensors_lora(source());
    ASSERT_TRUE(inspected) << inspected.error().message;
    inspection = inspected->to_json_value();
    auto staging = app::conversion::lora_conversion_staging_dir(state());
    ASSERT_TRUE(staging) << staging.error().message;
    staging_folder = *staging;
    site.runtime_folder = [runtime = converter.runtime()]() { return std::optional(runtime); };
    site.settings = converter.settings();
    site.state_folder = state();
  }

  void TearDown() override {
#if QOR_TEST_HOOKS
    platform::set_step_hook(nullptr);
#endif
    conversion_step_action() = nullptr;
  }

  // Runs action at the named step of the next run; false when this build has no step hook.
  bool at_step(std::string_view step, std::function<void()> action) {
#if QOR_TEST_HOOKS
    conversion_step_action() = [step = std::string(step), action = std::move(action)](std::string_view reached) {
      if (reached == step) action();
    };
    platform::set_step_hook([](std::string_view reached) {
      if (conversion_step_action()) conversion_step_action()(reached);
    });
    return true;
#else
    (void)step;
    (void)action;
    return false;
#endif
  }

  const TempDir& tmp() const { return converter.tmp(); }
  std::filesystem::path source() const { return tmp() / "source.safetensors"; }
  std::filesystem::path state() const { return tmp() / "data/state"; }
  std::filesystem::path destination() const { return tmp() / "out/ember.qorlora"; }

  app::conversion::LoraSourceGrant grant() const {
    app::conversion::LoraSourceGrant g;
    g.source_path = source();
    g.sha256 = *inspection.find("sha256")->if_string();
    g.bytes = *inspection.find("bytes")->if_unsigned();
    g.inspection = inspection;
    return g;
  }

  formats::LoraConversionRequest request() const {
    return {"", {"z-image-turbo-512"}, "ember-fire", "1.0.0", "Ember Fire", {"ember"}, true};
  }

  app::conversion::ConversionJob job() const {
    return {request(), {accepted_contract("z-image-turbo-512")}, grant(), destination(), staging_folder};
  }

  // The work folders the converter left in the staging folder.
  std::vector<std::string> work_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(staging_folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ConverterFixture converter;
  json::Value inspection;
  std::filesystem::path staging_folder;
  app::conversion::ConverterSite site;
};

}  // namespace qor::test
