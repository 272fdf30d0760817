// Closing the real window "main" on a private Xvfb display while model maintenance is held: the
// window stays, the page hears "close-blocked" with the reason; once maintenance has ended the
// same close request ends the studio.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/webview/studio_window_test.hpp"
#include "core/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using QorvaneCloseGuard = StudioWindowTest;

TEST_F(QorvaneCloseGuard, MainStaysOpenWhileModelMaintenanceIsHeld) {
  platform::Environment env = studio_environment(tmp, display);
  const fs::path probe = tmp / "close.json";
  env.set("QORVANE_TEST_CLOSE_PROBE", probe.string());
  Child studio(tmp, "studio", qorvane_path(), {}, env);
  ASSERT_TRUE(studio.started()) << studio.spawn_error();

  // A loaded 2-core machine may need a long while for the first web process.
  fs::path armed = probe;
  armed += ".armed";
  ASSERT_TRUE(wait_for_file(studio, armed, 240s)) << "the page did not arm the probe; studio stderr:\n" << studio.err();
  ASSERT_EQ(test::read_file(armed), "listening held\n");

  ASSERT_EQ(request_window_close(display, "AI Qor Studio", 900, 640), 1);
  ASSERT_TRUE(wait_for_file(studio, probe, 120s)) << "the page heard nothing; studio stderr:\n" << studio.err();
  auto heard = json::parse(test::read_file(probe));
  ASSERT_TRUE(heard) << heard.error().message << "\n" << test::read_file(probe);
  EXPECT_EQ(text_at(*heard, {"event"}), "close-blocked");
  EXPECT_EQ(text_at(*heard, {"payload"}), "A model install or removal is still finishing.");
  EXPECT_TRUE(studio.running());
  EXPECT_EQ(count_studio_windows(tmp, display), 1);

  // The probe ended model maintenance before it reported: now the close goes through and the
  // exit proceeds.
  ASSERT_EQ(request_window_close(display, "AI Qor Studio", 900, 640), 1);
  auto ended = studio.wait(120s);
  ASSERT_TRUE(ended) << "the studio did not end; stderr:\n" << studio.err();
  EXPECT_EQ(ended->status, (platform::ExitStatus{0, 0})) << ended->err;
}

}  // namespace
}  // namespace qor::app::webview
