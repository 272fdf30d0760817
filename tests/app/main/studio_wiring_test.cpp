// The studio's real wiring: every command of the table gets its body, and a wiring that misses
// one stops the program at start, naming it, before any window opens.
#include "app/main/studio_wiring.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "support/temp_dir.hpp"

namespace qor::app::main {
namespace {

// Dialogs no test opens: the wiring only hands them on.
class NoDialogs final : public platform::Dialogs {
 public:
  Result<std::optional<std::filesystem::path>> open_file(const platform::FileDialogRequest&) override { return none(); }
  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FileDialogRequest&) override { return none(); }
  Result<std::optional<std::filesystem::path>> save_file(const platform::FileDialogRequest&) override { return none(); }
  Status show_message(const platform::MessageRequest&) override { return fail("no dialogs here"); }
  Result<bool> confirm(const platform::MessageRequest&) override { return fail("no dialogs here"); }

 private:
  static Result<std::optional<std::filesystem::path>> none() { return fail("no dialogs here"); }
};

// The program's wiring over a portable root of its own.
class StudioWiringTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  Result<platform::Layout> layout_ = platform::layout_from_env(
      {{"QORVANE_ROOT", dir_.path().string()}, {"HOME", dir_.path().string()}}, "");
  ProcessServices process_{layout_ ? std::optional(layout_->local_app_data) : std::nullopt};

  AppWiring wired() {
    AppWiring wiring = default_wiring();
    wire_studio(wiring, process_, layout_, {std::make_shared<NoDialogs>(), {}});
    return wiring;
  }
};

TEST_F(StudioWiringTest, GivesEveryCommandOfTheTableABody) {
  ASSERT_TRUE(layout_) << layout_.error().message;
  AppWiring wiring = wired();
  shell::Router router;
  for (const auto& install : wiring.command_installers) {
    Status installed = install(router);
    ASSERT_TRUE(installed) << installed.error().message;
  }
  EXPECT_TRUE(router.check_every_command_has_a_body());
}

TEST_F(StudioWiringTest, AWiringThatMissesABodyStopsTheStartNamingIt) {
  ASSERT_TRUE(layout_) << layout_.error().message;
  AppWiring wiring = wired();
  // The runtime client's operation commands, the first subsystem wired, left out.
  ASSERT_GT(wiring.command_installers.size(), 1u);
  wiring.command_installers.erase(wiring.command_installers.begin());
  bool shell_built = false;
  wiring.build_shell = [&](shell::ShellBuilder, shell::AppContext) -> Result<std::unique_ptr<shell::DesktopShell>> {
    shell_built = true;
    return fail("no window in this test");
  };
  std::ostringstream out, err;
  EXPECT_EQ(app_main({}, std::move(wiring), out, err), 101);
  EXPECT_FALSE(shell_built);
  EXPECT_TRUE(err.str().starts_with("error while building AI Qor Studio: Commands of the table have no body: "))
      << err.str();
  EXPECT_NE(err.str().find("get_runtime_operation_status"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace qor::app::main
