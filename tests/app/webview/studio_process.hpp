#pragma once
// What the tests of the built qorvane program share: its path, the environment of one studio kept
// inside a temporary folder, children with their output in files, a private Xvfb display, and
// readers of the windows on it and of the probes' JSON reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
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
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QORVANE_TEST_PROBE", "QORVANE_TEST_CLOSE_PROBE"}) {
    env.remove(name);
  }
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

inline int count_studio_windows(const test::TempDir& tmp, const std::string& display) {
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

}  // namespace qor::app::webview::studio_test
