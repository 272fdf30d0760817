// The headless bootstrap against a stand-in broker: the stale-bytecode clean-up and its lines,
// the baseline step's lines between them and the closing line, and where the program's own file
// cannot be told.
#include <regex>

#include <gtest/gtest.h>

#include "app/runtimes/headless_bootstrap.hpp"
#include "baseline_rig.hpp"

namespace qor::app::runtimes {
namespace {

// Runs bootstrap_bundled_runtimes against a FakeBroker on the rig's socket path and checks the
// text written to the rig's out stream. The settings hold lambdas that capture the rig by pointer,
// so the rig has to outlive the settings built from it. Where the baseline step is reached, the
// broker and its queued answer are set up before the call, because the bootstrap connects during
// it. The output is then read by position, which checks the order of the steps as well as their
// wording.
struct BootstrapRig : BaselineRig {
  BootstrapSettings settings() {
    BootstrapSettings s;
    s.program_file = [this]() -> Result<fs::path> { return program; };
    s.layout = [this](const fs::path&) -> Result<platform::Layout> { return layout; };
    s.manager_sha256 = manager_sha256;
    s.descriptor = descriptor;
    s.volume_release = release;
    s.out = &out;
    s.connect_window = std::chrono::milliseconds(300);
    return s;
  }
};

// The timings differ from run to run and are matched as plain digits; files_removed is the single
// capture, so count[1] holds the number as text.
const std::regex kCleanupLine(R"(\[runtime-bootstrap\] state=working phase=stale-bytecode-cleanup percent=1 elapsed_ms=\d+ total_ms=\d+ files_removed=(\d+))");

TEST(HeadlessBootstrap, WithoutDeploymentsItCountsNothingAndEndsComplete) {
  BootstrapRig rig;
  test::FakeBroker broker(rig.layout.broker_socket);
  broker.then([&](test::BrokerPeer& peer) { peer.result(rig.answer()); });
  auto done = bootstrap_bundled_runtimes(rig.settings());
  ASSERT_TRUE(done) << done.error().message;
  const auto lines = rig.lines();
  // Fatal on a mismatch, because the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u) << rig.out.str();
  std::smatch count;
  ASSERT_TRUE(std::regex_match(lines[0], count, kCleanupLine)) << lines[0];
  EXPECT_EQ(count[1], "0");
  EXPECT_TRUE(lines[1].find("phase=prepare") != std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].find("phase=verify-runtime-volume") != std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].find("phase=commit-selection") != std::string::npos) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\[runtime-bootstrap\] state=complete phase=complete percent=100 total_ms=\d+ result=pass)")))
      << lines[4];
}

TEST(HeadlessBootstrap, StaleBytecodeGoesAndAFailedBaselineEndsWithTheFailedLine) {
  BootstrapRig rig;
  // Three of the five names must go: x.pyc, Y.PYC two folders deeper, which shows that case is
  // ignored, and z.pyc directly in the runtimes folder. The file named just pyc has no extension
  // and stays.
  for (const char* file : {"data/runtimes/a/x.pyc", "data/runtimes/a/b/c/Y.PYC", "data/runtimes/z.pyc",
                           "data/runtimes/a/keep.py", "data/runtimes/a/b/pyc"}) {
    rig.tmp.write(file, "bytes");
  }
  test::FakeBroker broker(rig.layout.broker_socket);
  // The broker does answer with a result here, so the failure comes from what the answer says and
  // not from a lost connection.
  broker.then([&](test::BrokerPeer& peer) { peer.result(rig.answer("verifiedRuntimeVolume", false)); });
  auto done = bootstrap_bundled_runtimes(rig.settings());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "The runtime manager did not return the verified baseline inventory.");
  const auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 5u) << rig.out.str();
  std::smatch count;
  ASSERT_TRUE(std::regex_match(lines[0], count, kCleanupLine)) << lines[0];
  EXPECT_EQ(count[1], "3");
  // This line appears when something was removed; the run that counted 0 went straight to the
  // prepare line. The total is still five because the failed baseline prints no commit-selection
  // line.
  EXPECT_EQ(lines[1], "[runtime-bootstrap] Repair: Removed 3 stale Python bytecode cache files from installed runtimes.");
  EXPECT_TRUE(lines[2].find("phase=prepare") != std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].find("mode=verified-runtime-volume") != std::string::npos) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\[runtime-bootstrap\] state=failed phase=complete percent=100 total_ms=\d+ result=fail)")))
      << lines[4];
  // The clean-up runs before the baseline step and is not undone when that step fails.
  EXPECT_FALSE(fs::exists(rig.tmp / "data/runtimes/a/x.pyc"));
  EXPECT_FALSE(fs::exists(rig.tmp / "data/runtimes/a/b/c/Y.PYC"));
  EXPECT_TRUE(fs::exists(rig.tmp / "data/runtimes/a/keep.py"));
  EXPECT_TRUE(fs::exists(rig.tmp / "data/runtimes/a/b/pyc"));
}

TEST(HeadlessBootstrap, WithoutTheProgramsFolderNothingIsWritten) {
  BootstrapRig rig;
  BootstrapSettings settings = rig.settings();
  settings.program_file = []() -> Result<fs::path> { return fail("No such file or directory"); };
  EXPECT_EQ(bootstrap_bundled_runtimes(settings).error().message,
            "Could not locate the installed application: No such file or directory");
  // A bare file name has an empty parent path, so the lookup succeeds but yields no folder to work
  // from, which has its own message.
  settings.program_file = []() -> Result<fs::path> { return fs::path("qorvane"); };
  EXPECT_EQ(bootstrap_bundled_runtimes(settings).error().message, "The installed application directory is unavailable.");
  // Both refused calls share this stream, so an empty text shows that neither printed a clean-up
  // line nor the closing failed line.
  EXPECT_EQ(rig.out.str(), "");
}

}  // namespace
}  // namespace qor::app::runtimes
