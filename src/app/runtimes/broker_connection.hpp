#pragma once
// The desktop program's connection to the runtime broker's socket: opened with retries for a few
// seconds, and used only once the kernel's record of the process serving it (SO_PEERCRED) shows the
// installed broker: the running systemd service in a system install, a root process or one of this
// user's in a portable root.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "broker/protocol/byte_stream.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::app::runtimes {

inline constexpr std::string_view kBrokerServiceUnit = "aiqorvane-runtime-broker.service";
inline constexpr std::string_view kNotTheService = "the runtime-broker pipe is not owned by the running installed service";
inline constexpr std::string_view kOperationCancelled = "Runtime operation was cancelled.";
inline constexpr std::chrono::milliseconds kBrokerConnectWindow{3000};
inline constexpr std::chrono::milliseconds kBrokerConnectRetry{25};

// The process id of the running broker service, or none when it is not running; an error text when
// the service manager cannot be asked.
using ServiceProcessQuery = std::function<Result<std::optional<pid_t>>()>;

// Asks systemd (`systemctl show`, by absolute path, no shell) for the MainPID of the broker unit
// while it is active.
Result<std::optional<pid_t>> query_broker_service_pid();

// Who may serve the broker socket.
struct BrokerServerPolicy {
  // System install: root, and the running service's main process. Portable root: root or the
  // client's own user.
  bool system_service = false;
  uid_t client_uid = 0;
  ServiceProcessQuery service_pid = query_broker_service_pid;
};

// Where and how the client reaches the broker.
struct BrokerEndpoint {
  std::filesystem::path socket;
  BrokerServerPolicy policy;
  std::chrono::milliseconds connect_window = kBrokerConnectWindow;
  std::chrono::milliseconds connect_retry = kBrokerConnectRetry;
};

// Checks the server's credentials against the policy.
Status check_broker_server(const platform::PeerCredentials& server, const BrokerServerPolicy& policy);

// A connected socket to the broker: reads block without a time-out, writes never raise SIGPIPE.
class BrokerSocket final : public broker::ByteStream {
 public:
  explicit BrokerSocket(platform::UniqueFd socket) : socket_(std::move(socket)) {}

  int fd() const { return socket_.get(); }

  Result<std::size_t> read(std::span<char> buffer) override;
  // A send that takes no byte fails with "failed to write whole buffer".
  Status write_all(std::string_view bytes) override;

 private:
  platform::UniqueFd socket_;
};

// SO_PEERCRED of the server end, checked against the policy.
Status verify_broker_pipe_server(const BrokerSocket& socket, const BrokerServerPolicy& policy);

// Connects to the endpoint's socket, retrying every connect_retry until connect_window has passed
// ("Could not connect to the Runtime Broker: <reason>") or the cancel flag, when given, is set
// ("Runtime operation was cancelled."); then verifies the server ("Could not authenticate the
// Runtime Broker service: <reason>").
Result<BrokerSocket> connect_runtime_broker(const BrokerEndpoint& endpoint, const std::atomic<bool>* cancel);

}  // namespace qor::app::runtimes
