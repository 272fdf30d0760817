#include "broker/program/broker_main.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "broker/broker_options.hpp"
#include "broker/checkpoint_state.hpp"
#include "broker/program/service_host.hpp"
#include "broker/socket_server.hpp"
#include "broker/system_runtime_volume.hpp"
#include "manager_pin/manager_pin.hpp"
#include "platform/layout.hpp"
#include "platform/process/process.hpp"
#include "platform/secrets/secret_protector.hpp"
#include "runtime_content/runtime_content.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;

int usage_error(const std::string& text) {
  write_diagnostic({}, text);
  return 2;
}

// Who attaches the runtime volume: root, the broker's own program beside it; a console broker of
// another user, the program it is told of (it cannot mount); a service of another user, nobody.
AttachProgram attach_program(const BrokerOptions& options, const fs::path& executable) {
  if (::geteuid() == 0) return {executable.parent_path() / "qor-volume-attach", true, {}};
  const char* injected = options.console ? std::getenv("QORVANE_VOLUME_ATTACH") : nullptr;
  if (!injected || !*injected) {
    return {{}, false,
            "only root can attach the runtime volume (a console run of another user names its attach program "
            "in QORVANE_VOLUME_ATTACH)"};
  }
  const fs::path program(injected);
  if (!program.is_absolute()) return {{}, false, "QORVANE_VOLUME_ATTACH must be an absolute path"};
  return {program, false, {}};
}

// The broker's configuration on this machine: what the build pins, where the layout keeps things,
// and what the command line changed.
ServerConfig server_config(const BrokerOptions& options, const platform::Layout& layout, const fs::path& executable) {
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
  SystemVolumeSetup volume;
  volume.reattach.release = std::string(runtime_content::kRuntimeVolumeRelease);
  volume.reattach.runtime_volumes_dir = layout.runtime_volumes_dir;
  volume.reattach.program = attach_program(options, executable);
  volume.publisher_key = setup.publisher_key;
  volume.volume_dir = layout.runtime_volume_dir;
  setup.volume = std::make_shared<SystemRuntimeVolume>(std::move(volume));
  // The checkpoint key's protector: systemd-creds for the root service where it can, else a key of
  // our own kept apart from the state root.
  CheckpointSetup checkpoint;
  checkpoint.protector = platform::choose_secret_protector(layout.secret_protector_dir, !options.console);
  setup.open_checkpoint = checkpoint_opener(std::move(checkpoint));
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
  ServerConfig config = server_config(*options, *layout, executable);
  if (options->console) return run_console(std::move(config));
  return run_broker_service(std::move(config));
}

}  // namespace qor::broker
