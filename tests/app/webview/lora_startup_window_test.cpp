// The LoRA store's start-up pass in the real program: interrupted repairs end as whole
// installations and leftovers are swept before the page can ask for anything, isolated uninstalls
// stay, and a failure is one tagged line on standard error while the studio starts anyway.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "formats/lora_installed_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_picture.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneLoraStartup = StudioWindowTest;

// The page reports once it has loaded, which is after the setup hook ran.
constexpr std::string_view kLoaded = R"js(return JSON.stringify({ loaded: true });)js";

TEST_F(QorvaneLoraStartup, StartUpFinishesInterruptedRepairsAndSweepsLeftovers) {
  const fs::path loras = tmp / "root/data/managed-loras";
  const std::string pending = ".uninstall-pending-ink--0123456789ab";
  const auto ink_file = std::optional<std::string>("ink.qorlora");
  const auto pen_file = std::optional<std::string>("pen.qorlora");
  test::write_installed_lora(loras / ".repair-current-ink", test::lora_variant("ink", "Ink", 'i'), ink_file);
  test::write_installed_lora(loras / ".repair-backup-pen", test::lora_variant("pen", "Pen", 'p'), pen_file);
  test::write_installed_lora(loras / "pen", test::lora_variant("pen", "Pen", 'q'), pen_file);
  test::write_installed_file(loras / "pen/factors/0.a.fp16", "damaged");
  test::write_installed_file(loras / ".staging-old-7/factors/0.a.fp16", "partial");
  test::write_installed_lora(loras / pending, test::lora_variant("ink", "Ink", 'k'), ink_file);
  const test::TreePicture ink = test::picture_of(loras / ".repair-current-ink");
  const test::TreePicture pen = test::picture_of(loras / ".repair-backup-pen");
  const test::TreePicture isolated = test::picture_of(loras / pending);

  ASSERT_NO_FATAL_FAILURE(open({.name = "lora-startup", .page_script = kLoaded}));
  EXPECT_EQ(test::names_in(loras), (std::set<std::string>{"ink", "pen", pending}));
  EXPECT_EQ(test::picture_of(loras / "ink"), ink);
  EXPECT_EQ(test::picture_of(loras / "pen"), pen);
  EXPECT_EQ(test::picture_of(loras / pending), isolated);
  EXPECT_EQ(studio->err().find("[lora-install] "), std::string::npos) << studio->err();
  EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();
}

TEST_F(QorvaneLoraStartup, ARepairWithoutIdentityIsOneLineAndLeavesTheLeftovers) {
  const fs::path loras = tmp / "root/data/managed-loras";
  fs::create_directories(loras / ".repair-current-");
  fs::create_directories(loras / ".staging-left-1");

  ASSERT_NO_FATAL_FAILURE(open({.name = "lora-startup-failed", .page_script = kLoaded}));
  EXPECT_NE(studio->err().find("[lora-install] A preserved LoRA repair transaction has an invalid identity.\n"),
            std::string::npos)
      << studio->err();
  EXPECT_EQ(test::names_in(loras), (std::set<std::string>{".repair-current-", ".staging-left-1"}));
  EXPECT_TRUE(close_like_a_user(studio->process(), display)) << studio->err();
}

}  // namespace
}  // namespace qor::app::webview
