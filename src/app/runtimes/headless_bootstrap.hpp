#pragma once
// The headless runtime bootstrap (qorvane --bootstrap-bundled-runtimes): makes the runtimes the
// studio needs ready without a window or a user. It removes stray Python bytecode from the
// writable runtime deployments, then installs and verifies the bundled baseline through the
// broker, and reports each step as a "[runtime-bootstrap] " line of key=value pairs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "app/runtimes/broker_connection.hpp"
#include "core/result.hpp"
#include "platform/layout.hpp"

namespace qor::app::runtimes {

struct BootstrapSettings {
  // The running program's file and the fixed locations for it.
  std::function<Result<std::filesystem::path>()> program_file = platform::running_program_file;
  std::function<Result<platform::Layout>(const std::filesystem::path&)> layout = platform::layout_for_program;
  // The build digest of the shipped runtime manager.
  std::string manager_sha256;
  // The compiled-in bundled runtime set and runtime volume release.
  std::string_view descriptor;
  std::string_view volume_release;
  // Standard output when unset.
  std::ostream* out = nullptr;
  std::chrono::milliseconds connect_window = kBrokerConnectWindow;
};

// Runs once, on the calling (main) thread, before anything of the windowed program exists.
// Success, or the sentence the program writes to standard error.
Status bootstrap_bundled_runtimes(const BootstrapSettings& settings);

}  // namespace qor::app::runtimes
