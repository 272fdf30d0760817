#include "broker/program/broker_main.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "broker/broker_options.hpp"
#include "broker/program/service_host.hpp"
#include "broker/program/stand_in_volume.hpp"
#include "broker/socket_server.hpp"
#include "manager_pin/manager_pin.hpp"
#include "platform/layout.hpp"
#include "platform/process.hpp"
#include "runtime_content/runtime_content.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;

int usage_error(const std::string& text) {
  write_diagnostic({}, text);
  return 2;
}

// The broker's configuration on this machine: what the build pins, where the layout keeps things,
// and what the command line changed.
ServerConfig server_config(const BrokerOptions& options, const platform::Layout& layout) {
  ServerConfig config;
  BrokerSetup& setup = config.setup;
  const fs::path resources = layout.resource_dir.value_or(fs::path("."));
  setup.manager_path = options.manager_path.value_or(resources / "runtime-manager" / "qorruntime-manager");
  setup.manager_pin = std::string(manager_pin::kManagerSha256);
  setup.publisher_key = std::string(runtime_content::kPublisherKey);
  setup.bundled_runtime_set = std::string(runtime_content::kBundledRuntimeSet);
  setup.state_root = options.state_root.value_or(layout.broker_state_root);
  setup.system_store_root = layout.runtime_volume_mount;
  setup.writable_store_root = layout.data_root;
  setup.volume = std::make_shared<StandInVolume>();
  config.socket_path = layout.broker_socket;
  config.client_sid = options.client_sid;
  return config;
}

// A console run has no stop path: it serves until the process is ended from outside.
int run_console(ServerConfig config) {
  static std::atomic<bool> never_stops{false};
  auto served = run_pipe_server(std::move(config), never_stops, {});
  if (served) return 0;
  write_diagnostic({}, served.error().message);
  return 1;
}

}  // namespace

int broker_main(int argc, char** argv) {
  platform::ignore_sigpipe();
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return usage_error("Could not resolve the broker executable: " + ec.message());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse_broker_arguments(args);
  if (!options) return usage_error(options.error().message);
  auto layout = platform::layout_from_process();
  if (!layout) return usage_error(layout.error().message);
  ServerConfig config = server_config(*options, *layout);
  if (options->console) return run_console(std::move(config));
  return run_broker_service(std::move(config));
}

}  // namespace qor::broker
