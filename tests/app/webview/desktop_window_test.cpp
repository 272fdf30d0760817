// The built qorvane program: the headless bootstrap switch without a display, and the real window
// on a private Xvfb display (the page loads, a call goes through the real router, a native event
// reaches the page, a second start opens no second window, a screenshot is not blank).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path qorvane_path() {
  if (const char* dir = std::getenv("QOR_BINARY_DIR")) return fs::path(dir) / "src/app/qorvane";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/qorvane";
}

struct Outcome {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// The environment of one studio: everything it writes stays under tmp.
platform::Environment studio_environment(const test::TempDir& tmp, std::optional<std::string> display) {
  platform::Environment env = platform::Environment::current();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QORVANE_TEST_PROBE"}) env.remove(name);
  if (display) env.set("DISPLAY", *display);
  env.set("QORVANE_ROOT", (tmp / "root").string());
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_DATA_HOME", (tmp / "home/data").string());
  env.set("XDG_CACHE_HOME", (tmp / "home/cache").string());
  env.set("XDG_CONFIG_HOME", (tmp / "home/config").string());
  env.set("NO_AT_BRIDGE", "1");
  return env;
}

// A child whose output goes to files under tmp; killed when dropped unless it has ended.
class Child {
 public:
  Child(const test::TempDir& tmp, std::string name, fs::path program, std::vector<std::string> args,
        platform::Environment env)
      : out_(tmp / (name + ".out")), err_(tmp / (name + ".err")) {
    fs::create_directories(tmp.path());
    platform::UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.environment = std::move(env);
    options.std_output = platform::Stdio::file(out.get());
    options.std_error = platform::Stdio::file(err.get());
    auto spawned = platform::Process::spawn(options);
    if (spawned) process_.emplace(std::move(spawned).value());
    else spawn_error_ = spawned.error().message;
  }
  ~Child() {
    if (process_) (void)process_->kill();
  }

  bool started() const { return process_.has_value(); }
  const std::string& spawn_error() const { return spawn_error_; }
  bool running() {
    auto ended = process_->try_wait();
    return ended && !ended->has_value();
  }
  std::optional<Outcome> wait(std::chrono::seconds limit) {
    auto ended = process_->wait_for(limit);
    if (!ended || !ended->has_value()) return std::nullopt;
    return Outcome{**ended, test::read_file(out_), test::read_file(err_)};
  }
  std::string err() const { return test::read_file(err_); }

 private:
  fs::path out_, err_;
  std::optional<platform::Process> process_;
  std::string spawn_error_;
};

// Runs a program to its end and returns its output, or nothing when it outlived the limit.
std::optional<Outcome> run(const test::TempDir& tmp, const std::string& name, const fs::path& program,
                           std::vector<std::string> args, platform::Environment env,
                           std::chrono::seconds limit = 120s) {
  Child child(tmp, name, program, std::move(args), std::move(env));
  if (!child.started()) {
    ADD_FAILURE() << name << ": " << child.spawn_error();
    return std::nullopt;
  }
  return child.wait(limit);
}

TEST(Qorvane, BootstrapSwitchRunsHeadlessAndNeverTouchesTheDisplay) {
  test::TempDir tmp;
  fs::create_directories(tmp / "root");
  auto outcome = run(tmp, "bootstrap", qorvane_path(), {"--bootstrap-bundled-runtimes"},
                     studio_environment(tmp, std::nullopt));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, (platform::ExitStatus{1, 0}));
  EXPECT_EQ(outcome->out, "");
  EXPECT_EQ(outcome->err, "[runtime-bootstrap] The bundled runtime installer is not part of this build.\n");
  // No single-instance lock, no web view data: nothing of the windowed studio was created.
  EXPECT_TRUE(fs::is_empty(tmp / "root"));
}

TEST(Qorvane, AnyOtherCommandLineStartsTheWindowedStudio) {
  test::TempDir tmp;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--bootstrap-bundled-runtimes", "--extra"}, {"--Bootstrap-Bundled-Runtimes"}, {}}) {
    auto outcome = run(tmp, "windowed", qorvane_path(), args, studio_environment(tmp, std::nullopt));
    ASSERT_TRUE(outcome);
    // Without a display the windowed studio cannot be built.
    EXPECT_EQ(outcome->status, (platform::ExitStatus{101, 0}));
    EXPECT_EQ(outcome->out, "");
    EXPECT_EQ(outcome->err, "error while building AI Qor Studio: cannot open the display\n");
  }
}

// A private X server on a display number of its own choosing.
class Xvfb {
 public:
  explicit Xvfb(const test::TempDir& tmp) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-br"};
    options.environment = platform::Environment::current();
    options.std_output = platform::Stdio::pipe();
    auto log = tmp / "xvfb.err";
    log_.reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    options.std_error = platform::Stdio::file(log_.get());
    auto spawned = platform::Process::spawn(options);
    if (!spawned) return;
    process_.emplace(std::move(spawned).value());
    platform::UniqueFd out = process_->take_stdout();
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::read(out.get(), &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (process_) {
      (void)process_->kill();
      (void)process_->wait_for(10s);
    }
  }
  const std::optional<std::string>& display() const { return display_; }

 private:
  platform::UniqueFd log_;
  std::optional<platform::Process> process_;
  std::optional<std::string> display_;
};

int count_studio_windows(const test::TempDir& tmp, const std::string& display) {
  platform::Environment env = platform::Environment::current();
  auto listing = run(tmp, "xwininfo", "/usr/bin/xwininfo", {"-root", "-tree", "-display", display}, env, 60s);
  if (!listing || !listing->status.success()) return -1;
  // Lines such as: 0x200003 "AI Qor Studio": ("qorvane" "Qorvane")  1440x900+0+0  +0+0
  // GTK also names its hidden 10x10 client-leader window so; only windows of at least the
  // minimum size count.
  int windows = 0;
  std::size_t at = 0;
  const std::string_view marker = "\"AI Qor Studio\": (";
  while ((at = listing->out.find(marker, at)) != std::string::npos) {
    std::size_t close = listing->out.find(')', at);
    std::size_t end = listing->out.find('\n', at);
    at += marker.size();
    if (close == std::string::npos || close > end) continue;
    int width = 0, height = 0;
    if (std::sscanf(listing->out.c_str() + close + 1, " %dx%d", &width, &height) == 2 && width >= 900 &&
        height >= 640) {
      ++windows;
    }
  }
  return windows;
}

const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at ? at->find(key) : nullptr;
  }
  return at;
}

std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = member(v, path);
  return found && found->if_string() ? *found->if_string() : "<" + (found ? json::to_compact(*found) : "absent") + ">";
}

TEST(Qorvane, RealWindowLoadsThePageAnswersCallsAndStaysSingle) {
  test::TempDir tmp;
  Xvfb xvfb(tmp);
  ASSERT_TRUE(xvfb.display()) << "Xvfb did not start: " << test::read_file(tmp / "xvfb.err");
  const std::string display = *xvfb.display();

  platform::Environment env = studio_environment(tmp, display);
  fs::path probe = tmp / "probe.json";
  env.set("QORVANE_TEST_PROBE", probe.string());
  Child studio(tmp, "studio", qorvane_path(), {}, env);
  ASSERT_TRUE(studio.started()) << studio.spawn_error();

  // A loaded 2-core machine may need a long while for the first web process.
  auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!fs::exists(probe) && std::chrono::steady_clock::now() < deadline && studio.running()) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(fs::exists(probe)) << "the page did not report; studio stderr:\n" << studio.err();
  auto report = json::parse(test::read_file(probe));
  ASSERT_TRUE(report) << report.error().message << "\n" << test::read_file(probe);

  EXPECT_EQ(text_at(*report, {"calls", "title"}), "AI Qor Studio");
  EXPECT_EQ(text_at(*report, {"calls", "href"}), "qor-app://localhost/");
  EXPECT_EQ(text_at(*report, {"calls", "bridge"}), "function/function");
  EXPECT_EQ(text_at(*report, {"calls", "missingKey", "error"}),
            "invalid args `runNext` for command `queue_run_next`: command queue_run_next missing required key runNext");
  EXPECT_EQ(text_at(*report, {"calls", "wrongType", "error"}),
            "invalid args `enabled` for command `set_visual_privacy`: invalid type: string \"true\", expected a "
            "boolean");
  EXPECT_EQ(text_at(*report, {"calls", "unknown", "error"}), "Command Get_Models not found");
  EXPECT_EQ(text_at(*report, {"calls", "standIn", "error"}), "This command is not available yet.");
  // The media scheme answered (with the stand-in's 404) from its own thread: the video fails
  // to load rather than waiting forever or being blocked by the page's policy.
  EXPECT_TRUE(text_at(*report, {"calls", "media"}).starts_with("error ")) << text_at(*report, {"calls", "media"});
  EXPECT_EQ(text_at(*report, {"event", "event"}), "qorvane-test-probe");
  const json::Value* payload = member(*report, {"event", "payload"});
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::to_compact(*payload), R"({"probe":true,"n":1})");

  EXPECT_EQ(count_studio_windows(tmp, display), 1);

  // A second start hands over to the running studio and ends; still one window.
  platform::Environment second_env = studio_environment(tmp, display);
  auto second = run(tmp, "second", qorvane_path(), {}, second_env, 120s);
  ASSERT_TRUE(second) << "the second start did not end";
  EXPECT_EQ(second->status, (platform::ExitStatus{0, 0})) << second->err;
  EXPECT_TRUE(studio.running());
  EXPECT_EQ(count_studio_windows(tmp, display), 1);

  // What the X server shows: the window's page, not a blank surface.
  fs::path shot = tmp / "screen.png";
  auto taken = run(tmp, "import", "/usr/bin/import", {"-display", display, "-window", "root", shot.string()},
                   platform::Environment::current(), 120s);
  ASSERT_TRUE(taken && taken->status.success()) << (taken ? taken->err : "import did not end");
  auto colours = run(tmp, "identify", "/usr/bin/identify", {"-format", "%k", shot.string()},
                     platform::Environment::current(), 120s);
  ASSERT_TRUE(colours && colours->status.success()) << (colours ? colours->err : "identify did not end");
  EXPECT_GE(std::stoi(colours->out), 8) << "the screenshot is blank";
}

}  // namespace
}  // namespace qor::app::webview
