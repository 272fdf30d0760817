// `qorvane --bootstrap-bundled-runtimes` as an installer runs it on a portable root with the
// development runtime volume staged: without a display, against a console broker (as root, which
// mounts the volume), without one, and with a redirected runtime folder.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtimes/manager_location.hpp"
#include "platform/process/bounded_run.hpp"
#include "platform/socket/local_socket.hpp"
#include "support/portable_root.hpp"

namespace qor::app::main {
namespace {

namespace fs = std::filesystem;

// Runs the built qorvane program as a child process and checks its exit code, its output and the
// files it leaves. bootstrap() starts the child on a portable root and captures both streams;
// expect_lines() then matches standard output against one regular expression per line, because the
// elapsed times differ between runs. Tests skip when the program was not built, and the two that
// get past the manager's check also skip when the manager is too large.
fs::path program() { return test::binary_dir() / "src" / "app" / "qorvane"; }

struct BootstrapRun {
  int exit_code = -1;
  std::vector<std::string> lines;
  std::string out;
  std::string err;
};

// Removing both display variables shows that this mode needs no desktop session; the rest of the
// caller's environment is kept. If the run fails or outlasts kPatience, a test failure is recorded
// and the result keeps exit code -1 and no lines, so the caller's own checks fail as well.
BootstrapRun bootstrap(const test::PortableRoot& root) {
  platform::SpawnOptions options;
  options.program = program();
  options.args = {"--bootstrap-bundled-runtimes"};
  options.environment = platform::Environment::current();
  options.environment.remove("DISPLAY");
  options.environment.remove("WAYLAND_DISPLAY");
  options.environment.set("QORVANE_ROOT", root.dir.path().native());
  auto ran = platform::run_bounded(std::move(options), test::kPatience);
  BootstrapRun run;
  if (!ran || ran->timed_out) {
    ADD_FAILURE() << "the bootstrap did not end: " << (ran ? "timed out" : ran.error().message);
    return run;
  }
  run.exit_code = ran->status.code;
  run.out = ran->output.output.bytes;
  run.err = ran->output.error.bytes;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

// Polls every 20 ms, since a broker that was just started may not be listening yet, and gives up
// after kPatience.
bool accepts(const fs::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::connect_local_socket(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The count is asserted first because the loop indexes both vectors with the same i. That ASSERT
// leaves only this helper, so the calling test carries on. regex_match must cover the whole line:
// extra text at either end fails.
void expect_lines(const BootstrapRun& run, const std::vector<std::string>& patterns) {
  ASSERT_EQ(run.lines.size(), patterns.size()) << run.out << run.err;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    EXPECT_TRUE(std::regex_match(run.lines[i], std::regex(patterns[i]))) << run.lines[i] << "\n  !~ " << patterns[i];
  }
}

const std::string kLead = R"(\[runtime-bootstrap\] )";
const std::string kPrepare = kLead + R"(state=working phase=prepare percent=2 elapsed_ms=\d+ total_ms=\d+ items_total=6)";

std::string cleanup(int removed) {
  return kLead + R"(state=working phase=stale-bytecode-cleanup percent=1 elapsed_ms=\d+ total_ms=\d+ files_removed=)" +
         std::to_string(removed);
}

class BootstrapProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program())) GTEST_SKIP() << "this build has no desktop program";
  }
  // A sanitizer build's runtime manager is larger than the program accepts: the bootstrap then
  // stops at the manager's check.
  static bool manager_too_large() {
    // If the manager's size cannot be read, ec is set and the answer is false, so the test runs
    // instead of being skipped.
    const fs::path manager = test::binary_dir() / "src" / "share" / "qorvane" / runtimes::kManagerRelativePath;
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(manager, ec);
    return !ec && bytes > runtimes::kMaxManagerBytes;
  }
};

TEST_F(BootstrapProgram, AsRootAConsoleBrokersVolumeIsVerifiedAndThenFastVerified) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the console broker mounts the runtime volume through a loop device";
  if (manager_too_large()) GTEST_SKIP() << "this build's runtime manager is larger than the program accepts";
  test::PortableRoot root;
  platform::Environment environment = platform::Environment::current();
  if (auto why = test::attach_unavailable(root, environment)) GTEST_SKIP() << *why;
  // Locals are destroyed in reverse order, so the broker object goes first and this guard after
  // it. Swapping the two declarations would reverse that.
  test::UnmountAll unmount(root.mount_folder());
  test::BrokerProcess broker(root, {"--console"}, std::nullopt, environment);
  ASSERT_TRUE(accepts(root.socket())) << broker.stderr_text();

  const std::string volume_bytes = std::to_string(fs::file_size(root.image()));
  // Both runs must print the same six lines in the same order. The mode is itself a pattern: the
  // first run accepts any of three values, the second only fast-verified.
  auto expected = [&](std::string_view mode) {
    return std::vector<std::string>{
        cleanup(0),
        kPrepare,
        kLead + R"(state=working phase=verify-runtime-volume percent=94 elapsed_ms=\d+ total_ms=\d+ items_total=6 )" +
            "volume_bytes=" + volume_bytes + " mode=" + std::string(mode),
        kLead + R"(state=working phase=commit-selection percent=99 elapsed_ms=\d+ total_ms=\d+ items_total=6 result=pass)",
        kLead + R"(state=complete phase=complete percent=100 total_ms=\d+ result=pass)",
        kLead + R"(Complete: Required AI runtimes are verified and ready\.)"};
  };
  const BootstrapRun first = bootstrap(root);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The broker's start-up warm-up may already have verified and cached the catalog.
  expect_lines(first, expected("(fast-verified|verified-image-catalog|verified-runtime-volume)"));

  const BootstrapRun second = bootstrap(root);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  expect_lines(second, expected("fast-verified"));
}

TEST_F(BootstrapProgram, WithoutABrokerStaleBytecodeIsRemovedAndTheBootstrapFails) {
  if (manager_too_large()) GTEST_SKIP() << "this build's runtime manager is larger than the program accepts";
  test::PortableRoot root;
  // Three of the five files are bytecode: m.pyc, N.PYC and o.pyc. They lie at different depths in
  // two runtimes, and one has an upper-case ending, so cleanup(3) holds only if the search is
  // recursive and ignores the case of the extension.
  for (const char* file : {"data/runtimes/qor-x/a/m.pyc", "data/runtimes/qor-x/a/b/N.PYC", "data/runtimes/qor-y/o.pyc",
                           "data/runtimes/qor-x/a/m.py", "data/runtimes/qor-y/notes.txt"}) {
    root.dir.write(file, "bytes");
  }
  const BootstrapRun run = bootstrap(root);
  EXPECT_EQ(run.exit_code, 1);
  expect_lines(run, {cleanup(3), kLead + "Repair: Removed 3 stale Python bytecode cache files from installed runtimes\\.",
                     kPrepare, kLead + R"(state=failed phase=complete percent=100 total_ms=\d+ result=fail)"});
  // Only the start is compared, because the text after the last colon is the connection error's
  // own wording.
  EXPECT_TRUE(run.err.starts_with("[runtime-bootstrap] The verified Runtime Broker is unavailable. Repair or reinstall AI "
                                  "Qor Studio. Could not connect to the Runtime Broker: "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_FALSE(fs::exists(root.dir / "data/runtimes/qor-x/a/b/N.PYC"));
  EXPECT_TRUE(fs::exists(root.dir / "data/runtimes/qor-x/a/m.py"));
  EXPECT_TRUE(fs::exists(root.dir / "data/runtimes/qor-y/notes.txt"));
}

TEST_F(BootstrapProgram, ARedirectedRuntimeFolderStopsItBeforeAnyLine) {
  test::PortableRoot root;
  root.dir.write("elsewhere/x.pyc", "bytes");
  // The bytecode file sits behind this link. Following it would delete something outside the
  // runtime folder, so the program must refuse before it cleans or prints a line.
  fs::create_directory_symlink(root.dir / "elsewhere", root.dir / "data/runtimes");
  const BootstrapRun run = bootstrap(root);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "[runtime-bootstrap] The Python runtime root is redirected or unsafe: " +
                         (root.dir / "data/runtimes").string() + "\n");
  EXPECT_TRUE(fs::exists(root.dir / "elsewhere/x.pyc"));
}

}  // namespace
}  // namespace qor::app::main
