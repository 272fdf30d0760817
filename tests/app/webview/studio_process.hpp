#pragma once
// What the tests of the built qorvane program share: its path, the environment of one studio kept
// inside a temporary folder, children with their output in files that take everything they start
// with them when they go, a private Xvfb display,
// readers of the windows on it and of the probes' JSON reports, a studio window that runs a page
// script and hands back its answer, and a screenshot of that window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview::studio_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path qorvane_path() {
  if (const char* dir = std::getenv("QOR_BINARY_DIR")) return fs::path(dir) / "src/app/qorvane";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/qorvane";
}

struct Outcome {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// The environment of one studio: everything it writes stays under tmp.
inline platform::Environment studio_environment(const test::TempDir& tmp, std::optional<std::string> display) {
  platform::Environment env = platform::Environment::current();
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QORVANE_TEST_PROBE", "QORVANE_TEST_CLOSE_PROBE",
        "QORVANE_TEST_DIALOG_ANSWERS"}) {
    env.remove(name);
  }
  if (display) env.set("DISPLAY", *display);
  env.set("QORVANE_ROOT", (tmp / "root").string());
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_DATA_HOME", (tmp / "home/data").string());
  env.set("XDG_CACHE_HOME", (tmp / "home/cache").string());
  env.set("XDG_CONFIG_HOME", (tmp / "home/config").string());
  env.set("NO_AT_BRIDGE", "1");
  // The window tests run no runtime broker: the engine starts from the resource runtime folder.
  env.set("QORVANE_TEST_NO_RUNTIME_BROKER", "1");
  return env;
}

// The processes of a process group that still run, as /proc shows them now: each with its pid,
// state, the kernel function it sleeps in and its command line. A zombie has ended: reaping it is
// up to whoever adopted it.
struct GroupMember {
  pid_t pid = 0;
  char state = '?';
  std::string wchan;
  std::string command;
};

inline std::vector<GroupMember> live_group_members(pid_t group) {
  std::vector<GroupMember> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    char state = '?';
    int parent = 0, pgrp = 0;
    if (paren == std::string::npos || std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &parent, &pgrp) != 3) {
      continue;
    }
    if (pgrp != group || state == 'Z' || state == 'X') continue;
    std::string command = test::read_file(entry.path() / "cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    for (char& c : command) c = c == '\0' ? ' ' : c;
    out.push_back({static_cast<pid_t>(std::stol(name)), state, test::read_file(entry.path() / "wchan"), command});
  }
  return out;
}

// What the group's processes are doing, one line each, for a failure message.
inline std::string describe_group(pid_t group) {
  std::string text;
  for (const GroupMember& member : live_group_members(group)) {
    text += "  " + std::to_string(member.pid) + " " + member.state + " " + (member.wchan.empty() ? "-" : member.wchan) +
            " " + member.command + "\n";
  }
  return text.empty() ? "  (none)\n" : text;
}

// A child whose output goes to files under tmp. It leads a process group of its own, so that what
// it starts (a script's broker and window, a studio's web and engine processes) is ended with it:
// dropped, it ends the whole group, asked first with SIGTERM so that a script can end what it
// started, then killed. A test killed outright takes the child along (its death signal), and the
// child what it started.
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
    options.new_process_group = true;
    options.kill_with_parent = true;
    auto spawned = platform::Process::spawn(options);
    if (spawned) {
      process_.emplace(std::move(spawned).value());
      group_ = process_->pid();
    } else {
      spawn_error_ = spawned.error().message;
    }
  }
  Child(Child&& other) noexcept
      : out_(std::move(other.out_)),
        err_(std::move(other.err_)),
        process_(std::move(other.process_)),
        spawn_error_(std::move(other.spawn_error_)),
        group_(std::exchange(other.group_, -1)) {
    other.process_.reset();
  }
  Child& operator=(Child&&) = delete;
  ~Child() { end(); }

  bool started() const { return process_.has_value(); }
  const std::string& spawn_error() const { return spawn_error_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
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

  // True once no process of the child's group runs any more: the child has ended and so has all
  // it started. A test that starts the studio again on the same folders waits for this, as the
  // web processes of the last run may still be writing there after the studio itself ended.
  bool all_ended_within(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_ > 0 && !live_group_members(group_).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // What the child's group is doing now, for a failure message.
  std::string processes() const { return group_ > 0 ? describe_group(group_) : "  (not started)\n"; }

  // Ends every process of the group that still runs. The child itself stays unreaped until the
  // Process goes, so the group's id cannot pass to strangers meanwhile.
  void end() {
    if (group_ <= 0) return;
    for (int signal : {SIGTERM, SIGKILL}) {
      if (all_ended_within(0s)) break;
      ::kill(-group_, signal);
      if (all_ended_within(10s)) break;
    }
    group_ = -1;
  }

 private:
  fs::path out_, err_;
  std::optional<platform::Process> process_;
  std::string spawn_error_;
  pid_t group_ = -1;
};

// Runs a program to its end and returns its output, or nothing when it outlived the limit.
inline std::optional<Outcome> run(const test::TempDir& tmp, const std::string& name, const fs::path& program,
                           std::vector<std::string> args, platform::Environment env,
                           std::chrono::seconds limit = 120s) {
  Child child(tmp, name, program, std::move(args), std::move(env));
  if (!child.started()) {
    ADD_FAILURE() << name << ": " << child.spawn_error();
    return std::nullopt;
  }
  return child.wait(limit);
}

// A private X server on a display number of its own choosing, with one screen of `screen`
// (width x height x depth).
class Xvfb {
 public:
  explicit Xvfb(const test::TempDir& tmp, const std::string& screen = "1600x1000x24") {
    platform::SpawnOptions options;
    options.program = "/usr/bin/Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-br"};
    options.environment = platform::Environment::current();
    options.std_output = platform::Stdio::pipe();
    // A test killed outright takes its display along.
    options.kill_with_parent = true;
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

struct ListedWindow {
  std::string id;
  int width = 0;
  int height = 0;
};

// The studio's windows on the display, as xwininfo lists them: their ids ("0x200003") and sizes.
// Lines such as: 0x200003 "AI Qor Studio": ("qorvane" "Qorvane")  1440x900+0+0  +0+0
// GTK also names its hidden 10x10 client-leader window so; only windows of at least the minimum
// size count. Nothing when the listing failed.
inline std::optional<std::vector<ListedWindow>> studio_windows(const test::TempDir& tmp, const std::string& display) {
  platform::Environment env = platform::Environment::current();
  auto listing = run(tmp, "xwininfo", "/usr/bin/xwininfo", {"-root", "-tree", "-display", display}, env, 60s);
  if (!listing || !listing->status.success()) return std::nullopt;
  std::vector<ListedWindow> windows;
  std::size_t at = 0;
  const std::string_view marker = "\"AI Qor Studio\": (";
  while ((at = listing->out.find(marker, at)) != std::string::npos) {
    std::size_t close = listing->out.find(')', at);
    std::size_t end = listing->out.find('\n', at);
    std::size_t line = listing->out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    at += marker.size();
    if (close == std::string::npos || close > end) continue;
    int width = 0, height = 0;
    if (std::sscanf(listing->out.c_str() + close + 1, " %dx%d", &width, &height) == 2 && width >= 900 &&
        height >= 640) {
      std::size_t id_start = listing->out.find_first_not_of(' ', line);
      std::size_t id_end = listing->out.find(' ', id_start);
      windows.push_back({listing->out.substr(id_start, id_end - id_start), width, height});
    }
  }
  return windows;
}

inline std::optional<std::vector<std::string>> studio_window_ids(const test::TempDir& tmp, const std::string& display) {
  auto windows = studio_windows(tmp, display);
  if (!windows) return std::nullopt;
  std::vector<std::string> ids;
  for (const ListedWindow& window : *windows) ids.push_back(window.id);
  return ids;
}

inline int count_studio_windows(const test::TempDir& tmp, const std::string& display) {
  auto ids = studio_window_ids(tmp, display);
  return ids ? static_cast<int>(ids->size()) : -1;
}

// Waits for a file that the studio publishes whole; false when it did not appear in time or the
// studio ended first.
inline bool wait_for_file(Child& studio, const fs::path& file, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline && studio.running()) {
    std::this_thread::sleep_for(200ms);
  }
  return fs::exists(file);
}

// Helpers every page script may use: $ (an element by id), sleep(ms), until(check, ms), which
// polls check every 100 ms and returns its first truthy value, or the last one at the end,
// callCommand(name, args = {}), a bridge call answered as {ok: true, value} or {ok: false, error},
// waitForEngine(), which asks for the engine until it runs (two minutes at most) and answers the
// last reply, promptWithPrivacyOff(text), which waits for the engine's models, turns Visual
// Privacy off, types the prompt and answers whether the queue button became ready, and
// completedViewer(), which waits for the Create viewer to show a finished output and answers
// {shown, png, alt}.
inline constexpr std::string_view kPageHelpers = R"js(
  const $ = (id) => document.getElementById(id);
  const callCommand = async (name, args = {}) => {
    try {
      return { ok: true, value: await window.__QOR__.invoke(name, args) };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitForEngine = async () => {
    let answer;
    for (let i = 0; i < 120; i++) {
      answer = await callCommand("ensure_backend_running", {});
      if (answer.ok) break;
      await sleep(1000);
    }
    return answer;
  };
  const until = async (check, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = check();
      if (value || Date.now() > end) return value;
      await sleep(100);
    }
  };
  const promptWithPrivacyOff = async (text) => {
    await until(() => document.querySelector(".model-family"), 240000);
    if (document.body.classList.contains("privacy-mode")) $("privacyButton").click();
    const prompt = $("promptInput");
    prompt.value = text;
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
    return until(() => !$("queueButton").disabled, 60000);
  };
  const completedViewer = async () => {
    const image = $("createImage");
    const png = () => (image.getAttribute("src") || "").startsWith("data:image/png");
    // The last preview may still be on screen when the status says Complete; the output follows.
    await until(() => !image.hidden && png() && image.alt === "Completed generated image", 60000);
    return { shown: !image.hidden, png: png(), alt: image.alt };
  };
)js";

// What a page test asks of one studio start.
struct StudioOptions {
  // Names the studio's output files and its page report under the temporary folder.
  std::string name = "studio";
  // The body of an async function run in the page once it has loaded, after kPageHelpers; it
  // returns a string, usually JSON text, which becomes the report. Empty: no page script.
  std::string_view page_script = {};
  // Runs before the studio starts, with its folder and environment: a test sets here what the
  // studio reads at start, such as the dialogs' scripted answers.
  std::function<void(const test::TempDir&, platform::Environment&)> prepare = nullptr;
};

// The page script's answer: the JSON it returned, or why there is none.
struct PageReport {
  std::optional<json::Value> json;
  std::string text;
  std::string problem;
};

// The built studio in the real window on a display, with everything it writes under tmp, running
// a page script through the test hook (QORVANE_TEST_PAGE_SCRIPT / QORVANE_TEST_PAGE_PROBE).
class StudioWindow {
 public:
  StudioWindow(const test::TempDir& tmp, const std::string& display, const StudioOptions& options = {})
      : report_file_(tmp / (options.name + ".json")) {
    platform::Environment env = studio_environment(tmp, display);
    if (!options.page_script.empty()) {
      const fs::path script = tmp / (options.name + ".page.js");
      std::ofstream(script, std::ios::binary) << kPageHelpers << options.page_script;
      env.set("QORVANE_TEST_PAGE_SCRIPT", script.string());
      env.set("QORVANE_TEST_PAGE_PROBE", report_file_.string());
    }
    if (options.prepare) options.prepare(tmp, env);
    child_.emplace(tmp, options.name, qorvane_path(), std::vector<std::string>{}, std::move(env));
  }

  bool started() const { return child_->started(); }
  const std::string& spawn_error() const { return child_->spawn_error(); }
  Child& process() { return *child_; }
  std::string err() const { return child_->err(); }

  // Waits for the page script's answer. A loaded 2-core machine may need a long while for the
  // first web process, and the engine for its start.
  PageReport report(std::chrono::seconds limit = 300s) {
    PageReport out;
    if (!wait_for_file(*child_, report_file_, limit)) {
      out.problem = "the page did not report; studio stderr:\n" + child_->err() + "its processes:\n" +
                    child_->processes();
      return out;
    }
    out.text = test::read_file(report_file_);
    auto parsed = json::parse(out.text);
    if (parsed) out.json = std::move(parsed).value();
    else out.problem = parsed.error().message + "\n" + out.text;
    return out;
  }

 private:
  fs::path report_file_;
  std::optional<Child> child_;
};

// A picture of the studio's window taken with ImageMagick's import, and how many colours it has.
struct Screenshot {
  fs::path file;
  long colours = 0;
  std::string problem;
  // A window that painted nothing (all one colour, or an empty frame) has next to no colours;
  // a drawn page has hundreds.
  bool blank() const { return colours < 16; }
};

inline Screenshot screenshot(const test::TempDir& tmp, const std::string& display, const std::string& name) {
  Screenshot shot;
  shot.file = tmp / (name + ".png");
  auto ids = studio_window_ids(tmp, display);
  if (!ids || ids->size() != 1) {
    shot.problem = "expected one studio window to photograph";
    return shot;
  }
  platform::Environment env = platform::Environment::current();
  env.set("DISPLAY", display);
  auto taken = run(tmp, name + "-import", "/usr/bin/import",
                   {"-display", display, "-window", ids->front(), "png:" + shot.file.string()}, env, 120s);
  if (!taken || !taken->status.success()) {
    shot.problem = "import failed: " + (taken ? taken->err : std::string("timed out"));
    return shot;
  }
  auto counted = run(tmp, name + "-identify", "/usr/bin/identify", {"-format", "%k", shot.file.string()}, env, 120s);
  if (!counted || !counted->status.success()) {
    shot.problem = "identify failed: " + (counted ? counted->err : std::string("timed out"));
    return shot;
  }
  shot.colours = std::strtol(counted->out.c_str(), nullptr, 10);
  // QOR_TEST_SCREENSHOT_DIR keeps a copy of every screenshot for a person to look at.
  if (const char* keep = std::getenv("QOR_TEST_SCREENSHOT_DIR"); keep && *keep) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    fs::copy_file(shot.file, fs::path(keep) / shot.file.filename(), fs::copy_options::overwrite_existing, ec);
  }
  return shot;
}

inline const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    at = at ? at->find(key) : nullptr;
  }
  return at;
}

inline std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = member(v, path);
  return found && found->if_string() ? *found->if_string() : "<" + (found ? json::to_compact(*found) : "absent") + ">";
}

// A whole number of the report at key, or -1.
inline int number_at(const json::Value& report, std::string_view key) {
  const json::Value* found = member(report, {key});
  if (found && found->if_unsigned()) return static_cast<int>(*found->if_unsigned());
  if (found && found->if_signed()) return static_cast<int>(*found->if_signed());
  return -1;
}

// The compact JSON at a path, or "<absent>".
inline std::string json_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = member(v, path);
  return found ? json::to_compact(*found) : "<absent>";
}

}  // namespace qor::app::webview::studio_test
