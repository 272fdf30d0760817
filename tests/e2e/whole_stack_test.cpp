// The development stack as a newcomer brings it up: scripts/run on an empty portable root and a
// private Xvfb display stages the root, starts a console broker (as root it attaches the runtime
// volume through a loop device, here inside a mount namespace of the test's own), runs the
// headless bootstrap and opens the real window, whose page is driven to one image; a second run on
// the same root comes up from what the first left and shows the Runtime Manager. Closing the
// window ends everything a run started, and nothing stays mounted.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/webview/studio_process.hpp"
#include "app/webview/x11_close.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "platform/socket/local_socket.hpp"
#include "support/png_text.hpp"
#include "support/private_network.hpp"
#include "support/process_helpers.hpp"
#include "support/volume_images.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::webview::studio_test;

constexpr std::string_view kPrompt = "a quiet harbour at dawn";
constexpr std::string_view kComplete = "[runtime-bootstrap] Complete: Required AI runtimes are verified and ready.\n";

fs::path build_dir() { return fs::path(std::getenv("QOR_BINARY_DIR") ? std::getenv("QOR_BINARY_DIR") : "/nonexistent"); }

// Turns Visual Privacy off, types a prompt, queues one image with the queue button and waits for
// the Create viewer to show it.
constexpr std::string_view kImageScript = R"js(
  const out = {};
  const ready = await promptWithPrivacyOff("a quiet harbour at dawn");
  out.privacy = document.body.classList.contains("privacy-mode");
  if (!ready) {
    out.reason = $("queueSubmitStatus").textContent;
    return JSON.stringify(out);
  }
  out.button = $("queueButton").textContent;
  $("queueButton").click();
  await until(() => $("runStatusTitle").textContent === "Complete", 180000);
  out.status = $("runStatusTitle").textContent;
  out.viewer = await completedViewer();
  await sleep(500);
  return JSON.stringify(out);
)js";

// Opens the Runtime Manager from the engine chip once the engine's models are in and reads what
// it draws.
constexpr std::string_view kRuntimeManagerScript = R"js(
  const out = {};
  await until(() => document.querySelector(".model-family"), 240000);
  $("serviceStatus").click();
  const message = () => document.querySelector("#runtimeInventory > .manager-message")?.textContent;
  out.summary = await until(() => $("runtimeInventorySummary").textContent || message(), 120000);
  out.systemRows = [...document.querySelectorAll("#runtimeInventory details .runtime-row")].map((row) => row.dataset.runtime);
  await sleep(500);
  return JSON.stringify(out);
)js";

// Every process below pid, as /proc shows them now.
std::vector<test::ProcIdentity> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    pid_t parent = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %*c %d", &parent) == 1) children.emplace(parent, std::stoi(name));
  }
  std::vector<test::ProcIdentity> out;
  std::vector<pid_t> pending{pid};
  while (!pending.empty()) {
    const pid_t at = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      if (auto stat = test::proc_stat(it->second)) out.push_back({it->second, stat->second});
      pending.push_back(it->second);
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::string text = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// The engine's status document, asked with the session credential as the studio asks it.
std::optional<json::Value> engine_status(const fs::path& root) {
  std::string token = test::read_file(root / "local/AI Qorvane Standalone/engine-session-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  httplib::Client client("127.0.0.1", 7866);
  client.set_read_timeout(30, 0);
  auto reply = client.Get("/api/status", {{"X-Qor-Session", token}});
  if (!reply || reply->status != 200) return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The PNG files under the media folder whose metadata names the prompt.
std::vector<fs::path> saved_images(const fs::path& media, std::string_view prompt) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(media, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".png") continue;
    // The file carries its generation record.
    auto record = test::png_itxt(test::read_file(it->path()), "qor-generation");
    if (!record) continue;
    auto generation = json::parse(*record);
    if (generation && text_at(*generation, {"prompt"}) == prompt) out.push_back(it->path());
  }
  return out;
}

class WholeStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the console broker attaches the runtime volume through a loop device";
    // Before anything else starts a thread: the mounts of the runs stay in this namespace.
    if (auto why = test::real_mounts_unavailable()) GTEST_SKIP() << *why;
    // The engine's port is then this test's alone (else it is shared with the machine's studios).
    (void)test::enter_private_loopback();
    const fs::path manager = build_dir() / "src/share/qorvane/runtime-manager/qorruntime-manager";
    std::error_code ec;
    if (fs::file_size(manager, ec) > 16777216 && !ec) {
      GTEST_SKIP() << "this build's runtime manager is larger than the studio accepts (a sanitizer build)";
    }
    xvfb_.emplace(tmp);
    ASSERT_TRUE(xvfb_->display()) << "Xvfb did not start: " << test::read_file(tmp / "xvfb.err");
    display = *xvfb_->display();
    fs::create_directories(root());
  }

  fs::path root() const { return tmp / "root"; }
  fs::path image() const {
    for (const auto& entry : fs::directory_iterator(root() / "data/runtime-volumes")) {
      return entry.path() / "qor-system-runtime.vhdx";
    }
    return {};
  }

  // scripts/run with the environment a developer has, plus the page script of this run. Both runs
  // take the build as the suite found it: a build of theirs would follow whatever changed in the
  // checkout meanwhile, and take minutes under load.
  Child start(const std::string& name, std::string_view page_script) {
    platform::Environment env = studio_environment(tmp, display);
    env.remove("QORVANE_TEST_NO_RUNTIME_BROKER");
    env.set("QOR_BUILD_DIR", build_dir().string());
    env.set("QOR_RUN_NO_BUILD", "1");
    const fs::path script = tmp / (name + ".page.js");
    std::ofstream(script, std::ios::binary) << kPageHelpers << page_script;
    env.set("QORVANE_TEST_PAGE_SCRIPT", script.string());
    env.set("QORVANE_TEST_PAGE_PROBE", (tmp / (name + ".json")).string());
    return Child(tmp, name, fs::path(QOR_SOURCE_DIR) / "scripts/run", {}, std::move(env));
  }

  PageReport report(Child& stack, const std::string& name) {
    PageReport out;
    const fs::path file = tmp / (name + ".json");
    if (!wait_for_file(stack, file, 300s)) {
      out.problem = "the page did not report; scripts/run's stderr:\n" + stack.err() + "its processes:\n" +
                    stack.processes();
      return out;
    }
    out.text = test::read_file(file);
    if (auto parsed = json::parse(out.text)) out.json = std::move(parsed).value();
    else out.problem = parsed.error().message + "\n" + out.text;
    return out;
  }

  // The window is drawn; closed as a user closes it, the run ends with status 0 and takes every
  // process it started with it, the runtime volume detached.
  void expect_drawn_then_everything_ends(Child& stack, const std::string& name, const std::vector<test::ProcIdentity>& started) {
    Screenshot shot = screenshot(tmp, display, name);
    EXPECT_TRUE(shot.problem.empty()) << shot.problem;
    if (shot.problem.empty()) {
      EXPECT_FALSE(shot.blank()) << shot.file << " has " << shot.colours << " colours";
    }
    ASSERT_TRUE(close_like_a_user(stack, display)) << stack.err();
    auto outcome = stack.wait(10s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->status.success()) << outcome->err;
    EXPECT_NE(outcome->out.find(kComplete), std::string::npos) << outcome->out << outcome->err;
    for (const test::ProcIdentity& process : started) {
      if (test::eventually([&] { return test::is_gone(process); })) continue;
      ADD_FAILURE() << "left behind: " << command_line(process.pid);
      ::kill(process.pid, SIGKILL);
    }
    EXPECT_TRUE(test::mounts_at(root() / "data/rv").empty());
    EXPECT_TRUE(test::eventually([&] { return test::loops_of(image()).empty(); }));
  }

  // Declared so that they end in reverse: the display before the folder that holds its log.
  test::TempDir tmp;
  std::optional<Xvfb> xvfb_;
  std::string display;
};

TEST_F(WholeStack, AnEmptyRootComesUpToOneImageAndASecondRunReusesIt) {
  Child first = start("first", kImageScript);
  ASSERT_TRUE(first.started()) << first.spawn_error();
  PageReport page = report(first, "first");
  ASSERT_TRUE(page.json) << page.problem;
  const std::vector<test::ProcIdentity> started = descendants(first.pid());

  EXPECT_EQ(json::to_compact(*member(*page.json, {"privacy"})), "false") << page.text;
  EXPECT_EQ(text_at(*page.json, {"button"}), "Queue 1 Image →") << page.text;
  EXPECT_EQ(text_at(*page.json, {"status"}), "Complete") << page.text;
  ASSERT_TRUE(member(*page.json, {"viewer"})) << page.text;
  EXPECT_EQ(json::to_compact(*member(*page.json, {"viewer"})), R"({"shown":true,"png":true,"alt":"Completed generated image"})");
  EXPECT_EQ(saved_images(root() / "data/media", kPrompt).size(), 1u);

  // While the window is open the console broker answers on the root's socket, and the engine runs
  // on the interpreter of the active service runtime on the attached volume, told the selection.
  EXPECT_TRUE(platform::connect_local_socket(root() / "run/runtime-broker.v1.sock"));
  std::set<std::string> engines;
  for (const test::ProcIdentity& process : started) {
    const std::string line = command_line(process.pid);
    if (line.find("target/qorvane/app.py") != std::string::npos) engines.insert(line);
  }
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_NE(engines.begin()->find((root() / "data/rv/r/runtimes/qor-service-windows-arm64/").string()), std::string::npos)
      << *engines.begin();
  auto status = engine_status(root());
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::regex_match(text_at(*status, {"runtimeSelection", "fingerprint"}), std::regex("[0-9a-f]{64}")))
      << json::to_compact(*status);
  const json::Value* generation = member(*status, {"runtimeSelection", "registryGeneration"});
  EXPECT_TRUE(generation && (generation->if_unsigned() || generation->if_signed())) << json::to_compact(*status);

  ASSERT_NO_FATAL_FAILURE(expect_drawn_then_everything_ends(first, "first", started));

  // The second run finds the root staged: the image is the one the first run copied.
  struct stat staged {};
  ASSERT_EQ(::stat(image().c_str(), &staged), 0);
  Child second = start("second", kRuntimeManagerScript);
  ASSERT_TRUE(second.started()) << second.spawn_error();
  page = report(second, "second");
  ASSERT_TRUE(page.json) << page.problem;
  EXPECT_EQ(text_at(*page.json, {"summary"}), "System Runtimes Healthy · 0 Optional") << page.text;
  std::vector<std::string> system_ids;
  if (const json::Value* rows = member(*page.json, {"systemRows"}); rows && rows->if_array()) {
    for (const json::Value& row : *rows->if_array()) {
      const std::string* text = row.if_string();
      system_ids.push_back(text ? text->substr(0, text->find(" @ ")) : "<not a string>");
    }
  }
  EXPECT_EQ(system_ids, (std::vector<std::string>{"qor-mediafoundation-windows-arm64", "qor-qnn247-windows-arm64",
                                                  "qor-qnn248-windows-arm64", "qor-qnn249-windows-arm64",
                                                  "qor-service-windows-arm64", "qor-torch-media-windows-arm64"}))
      << page.text;
  struct stat again {};
  ASSERT_EQ(::stat(image().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, staged.st_ino);
  ASSERT_NO_FATAL_FAILURE(expect_drawn_then_everything_ends(second, "second", descendants(second.pid())));
}

}  // namespace
}  // namespace qor::e2e
