#pragma once
// The stand-in engine for tests that launch a real one: a resource runtime folder holding its
// script and a launcher for the system Python, a free loopback port, and supervisor settings that
// keep every file inside one temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/backend_manager.hpp"
#include "app/engine/session_credential.hpp"
#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

// Runs Debian's Python with the launcher's arguments, as the packaged interpreter would (not a
// version manager's shim from PATH, which takes seconds to start).
inline constexpr std::string_view kPythonLauncher = "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";

// A loopback port nothing listens on right now (the system picks it, then lets it go).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The stand-in engine in the source tree, which CMake names (a compiler cache may rewrite __FILE__).
inline std::filesystem::path stand_in_engine_source() { return std::filesystem::path(QOR_SOURCE_DIR) / "devkit/engine/app.py"; }

// Writes an executable file.
inline std::filesystem::path write_program(const TempDir& tmp, std::string_view rel, std::string_view text) {
  auto path = tmp.write(rel, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Lays the engine out in target as the build does, with its own tool: every Python file of its
// folder (app.py and the package of its parts), app.py with its modules' digests pinned.
inline void copy_stand_in_engine(const std::filesystem::path& target) {
  const std::filesystem::path source = stand_in_engine_source().parent_path();
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-B", (source / "standin/build_id.py").string(), source.string(), target.string()};
  options.environment = platform::Environment::current();
  auto spawned = platform::Process::spawn(options);
  auto ended = spawned ? spawned->wait() : Result<platform::ExitStatus>(fail(spawned.error()));
  if (!ended || !ended->success()) ADD_FAILURE() << "the stand-in engine could not be laid out in " << target;
}

// "<rel>/runtime" with python-arm64/python.exe (the given launcher) and the engine in
// target/qorvane (its entry target/qorvane/app.py).
inline std::filesystem::path make_runtime_folder(const TempDir& tmp, std::string_view rel = "resources/runtime",
                                                 std::string_view launcher = kPythonLauncher) {
  std::filesystem::path folder = tmp / rel;
  write_program(tmp, std::string(rel) + "/python-arm64/python.exe", launcher);
  copy_stand_in_engine(folder / "target/qorvane");
  return folder;
}

// Supervisor settings for an engine on `port` with everything under tmp: the credential in
// "local", logs in "local/logs", data in "data". The readiness wait is generous for a loaded
// machine.
inline app::engine::BackendSettings stand_in_settings(const TempDir& tmp, std::uint16_t port,
                                                      std::filesystem::path runtime_folder) {
  namespace engine = app::engine;
  auto credential = std::make_shared<engine::SessionCredential>(tmp / "local");
  engine::BackendSettings settings;
  settings.launch.resource_runtime_folder = [runtime_folder] { return std::optional(runtime_folder); };
  settings.launch.contact.port = port;
  settings.launch.contact.credential = [credential] { return credential->token(); };
  settings.launch.folders = engine::EngineFolders{tmp / "local", tmp.path()};
  settings.launch.paths.data_root = tmp / "data";
  settings.launch.paths.state_root = tmp / "data/state";
  settings.launch.paths.storage_policy = tmp / "data/state/storage-policy.json";
  settings.launch.paths.runtime_deployment_root = tmp / "data/runtimes";
  settings.launch.paths.system_runtime_deployment_root = tmp / "data/rv/r/runtimes";
  settings.readiness_wait = std::chrono::seconds(60);
  return settings;
}

// The stand-in engine run directly as a process with the credential token, its data under
// tmp/"data", on a port of its own choosing, with the runtime selection given (none: the engine's
// own default); it ends when its lifetime pipe closes.
class StandInEngineProcess {
 public:
  StandInEngineProcess(const TempDir& tmp, std::string token, std::string runtime_selection = {}) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-B", stand_in_engine_source().string()};
    options.environment = platform::Environment::current();
    options.environment.set("QOR_SESSION_TOKEN", token);
    options.environment.set("QOR_LOCAL_DATA_ROOT", (tmp / "data").string());
    options.environment.set("QOR_BACKEND_PORT", "0");
    options.environment.set("QOR_DESKTOP_LIFETIME_PIPE", "1");
    if (!runtime_selection.empty()) options.environment.set("QOR_RUNTIME_SELECTION", runtime_selection);
    options.std_input = platform::Stdio::pipe();
    options.std_output = platform::Stdio::pipe();
    auto spawned = platform::Process::spawn(options);
    if (!spawned) {
      ADD_FAILURE() << "the stand-in engine did not start: " << spawned.error().message;
      return;
    }
    process_.emplace(std::move(spawned).value());
    lifetime_ = process_->take_stdin();
    platform::UniqueFd out = process_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const std::string prefix = "AI Qor Studio stand-in engine listening on ";
    if (line.starts_with(prefix)) base_ = line.substr(prefix.size());
    else ADD_FAILURE() << "unexpected first line: " << line;
  }
  ~StandInEngineProcess() {
    if (!process_) return;
    lifetime_.reset();
    if (auto ended = process_->wait_for(std::chrono::seconds(30)); !ended || !ended->has_value()) {
      (void)process_->kill();
    }
  }
  StandInEngineProcess(const StandInEngineProcess&) = delete;
  StandInEngineProcess& operator=(const StandInEngineProcess&) = delete;

  // "http://127.0.0.1:<port>"; empty when it did not start.
  const std::string& base() const { return base_; }

 private:
  std::optional<platform::Process> process_;
  platform::UniqueFd lifetime_;
  std::string base_;
};

}  // namespace qor::test
