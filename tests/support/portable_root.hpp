#pragma once
// A portable root as the installer leaves it (the development runtime volume staged in
// "data/runtime-volumes/<volumeId>/", nothing else), how a test's brokers attach that volume (as
// root for real, in a mount namespace of the test's own; otherwise through a stand-in attach
// program), and a console or service broker process on the root.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "platform/process/process.hpp"
#include "support/process_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/volume_images.hpp"

namespace qor::test {

namespace fs = std::filesystem;

inline fs::path binary_dir() {
  const char* dir = std::getenv("QOR_BINARY_DIR");
  EXPECT_TRUE(dir) << "QOR_BINARY_DIR names the build folder";
  return dir ? fs::path(dir) : fs::path("/nonexistent");
}

inline fs::path development_volume() {
  const fs::path volumes = binary_dir() / "devkit" / "runtime-content" / "runtime-volumes";
  for (const auto& entry : fs::directory_iterator(volumes)) return entry.path();
  ADD_FAILURE() << "no development runtime volume in " << volumes;
  return {};
}

// A portable root as the installer leaves it: the development volume staged, nothing else.
struct PortableRoot {
  PortableRoot() {
    const fs::path volume = development_volume();
    staged = dir.path() / "data" / "runtime-volumes" / volume.filename();
    fs::create_directories(staged);
    fs::copy(volume, staged, fs::copy_options::recursive);
  }
  fs::path socket() const { return dir.path() / "run" / "runtime-broker.v1.sock"; }
  fs::path image() const { return staged / "qor-system-runtime.vhdx"; }
  fs::path mount_folder() const { return dir.path() / "data" / "rv"; }

  TempDir dir;
  fs::path staged;
};

// How the brokers of a test attach the volume: as root, the broker's own program mounts it, inside
// a mount namespace of this test's own (entered before anything starts, so the mount ends with the
// test); a console broker of another user runs a stand-in that leaves the store's folder. Why
// neither is possible otherwise.
inline std::optional<std::string> attach_unavailable(const PortableRoot& root, platform::Environment& environment) {
  if (::geteuid() == 0) return real_mounts_unavailable();
  const fs::path program = root.dir.write(
      "attach-stand-in", "#!/bin/sh\nmkdir -p \"$(dirname \"$(dirname \"$(dirname \"$1\")\")\")/rv/r/runtimes\"\n");
  fs::permissions(program, fs::perms::owner_all);
  environment.set("QORVANE_VOLUME_ATTACH", program.native());
  return std::nullopt;
}

class BrokerProcess {
 public:
  BrokerProcess(const PortableRoot& root, std::vector<std::string> args,
                std::optional<std::string> notify_socket = std::nullopt,
                platform::Environment environment = platform::Environment::current())
      : stderr_path_(root.dir.path() / ("broker-" + std::to_string(++count_) + ".stderr")) {
    platform::UniqueFd err(::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions options;
    options.program = binary_dir() / "src" / "broker" / "qor-runtime-broker";
    options.args = std::move(args);
    options.environment = std::move(environment);
    options.environment.set("QORVANE_ROOT", root.dir.path().string());
    options.environment.remove("NOTIFY_SOCKET");
    if (notify_socket) options.environment.set("NOTIFY_SOCKET", *notify_socket);
    options.std_error = platform::Stdio::file(err.get());
    auto process = platform::Process::spawn(options);
    EXPECT_TRUE(process) << (process ? "" : process.error().message);
    if (process) process_.emplace(std::move(*process));
  }
  ~BrokerProcess() {
    if (process_) {
      (void)process_->kill();
      (void)process_->wait();
    }
  }

  // The exit status, waiting for it.
  platform::ExitStatus exit_status() {
    auto status = process_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    EXPECT_TRUE(status && *status) << "the broker did not exit";
    return status && *status ? **status : platform::ExitStatus{-1, 0};
  }
  std::string stderr_text() const { return read_file(stderr_path_); }
  void signal(int number) { ASSERT_TRUE(process_->send_signal(number)); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  static inline int count_ = 0;
  fs::path stderr_path_;
  std::optional<platform::Process> process_;
};

}  // namespace qor::test
