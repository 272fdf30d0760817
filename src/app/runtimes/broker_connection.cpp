/*
 * Opens the broker socket and settles who is serving it before a request can be written.
 * connect_runtime_broker retries the connect, wraps the descriptor in a BrokerSocket and hands it
 * to verify_broker_pipe_server, which reads the peer credentials and passes them to
 * check_broker_server. Under a system-service policy that check calls the policy's service_pid
 * query, by default query_broker_service_pid, which runs systemctl and parses its output. The
 * returned BrokerSocket owns the descriptor.
 */
#include "app/runtimes/broker_connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "platform/files/file_info.hpp"
#include "platform/process/bounded_run.hpp"
#include "platform/socket/local_socket.hpp"

namespace qor::app::runtimes {
namespace {

constexpr std::chrono::seconds kServiceQueryLimit{10};
constexpr std::size_t kServiceQueryOutput = 4096;

// systemctl by absolute path: /usr/bin on merged-/usr systems, /bin otherwise.
std::optional<std::filesystem::path> systemctl_program() {
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    auto info = platform::stat_path(candidate);
    if (info && info->is_regular()) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

// The value of "key=" on its own line of systemctl's output.
std::optional<std::string_view> property(std::string_view output, std::string_view key) {
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    // The '=' must follow the key directly: for "MainPID", the line "MainPID=812" yields "812" and
    // "MainPID=" an empty view. The view points into output and must not outlive it.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<pid_t>> query_broker_service_pid() {
  auto program = systemctl_program();
  if (!program) return fail("systemctl is not installed");
  platform::SpawnOptions options;
  options.program = *program;
  options.args = {"show", "--property=MainPID", "--property=ActiveState", "--", std::string(kBrokerServiceUnit)};
  options.environment.set("PATH", "/usr/bin:/bin");
  options.environment.set("LC_ALL", "C");
  options.new_process_group = true;
  auto run = platform::run_bounded(std::move(options), kServiceQueryLimit, kServiceQueryOutput);
  if (!run) return fail(run.error().message);
  if (run->timed_out) return fail("systemctl did not answer in time");
  if (!run->status.success()) return fail("systemctl could not query " + std::string(kBrokerServiceUnit));
  const std::string& output = run->output.output.bytes;
  auto state = property(output, "ActiveState");
  auto main_pid = property(output, "MainPID");
  if (!state || !main_pid) return fail("systemctl returned no service status");
  // A unit that is not active is a successful answer without a pid, so check_broker_server reports
  // kNotTheService instead of a query error.
  if (*state != "active") return std::optional<pid_t>();
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(main_pid->data(), main_pid->data() + main_pid->size(), pid);
  // The whole value must be a number: an empty value or "812x" fails here, while "0" parses and
  // becomes "no process" below.
  if (ec != std::errc() || end != main_pid->data() + main_pid->size()) return fail("systemctl returned no service status");
  if (pid <= 0) return std::optional<pid_t>();
  return std::optional<pid_t>(pid);
}

Status check_broker_server(const platform::PeerCredentials& server, const BrokerServerPolicy& policy) {
  if (server.pid <= 0) return fail(platform::os_error(ESRCH).message);
  if (!policy.system_service) {
    if (server.uid == 0 || server.uid == policy.client_uid) return {};
    return fail(std::string(kNotTheService));
  }
  // The uid is tested first, so a peer that is not root is refused without starting systemctl.
  if (server.uid != 0) return fail(std::string(kNotTheService));
  if (!policy.service_pid) return fail(std::string(kNotTheService));
  QOR_TRY(std::optional<pid_t> service, policy.service_pid());
  // The pid must match exactly: if the service's main process is 812, a root process 813 is
  // refused too.
  if (!service || *service != server.pid) return fail(std::string(kNotTheService));
  return {};
}

Result<std::size_t> BrokerSocket::read(std::span<char> buffer) {
  while (true) {
    // A return of 0 is passed on as a size of zero, which for a non-empty buffer means the peer
    // has closed its end. A call interrupted by a signal is repeated.
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(platform::last_os_error());
  }
}

Status BrokerSocket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes: if 4 of 10 are taken, the loop goes round with the
    // remaining 6. After a failure, some bytes may already have been sent.
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error());
    }
    if (n == 0) return fail(platform::os_error(0, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status verify_broker_pipe_server(const BrokerSocket& socket, const BrokerServerPolicy& policy) {
  auto server = platform::peer_credentials(socket.fd());
  if (!server) return fail(server.error().message);
  return check_broker_server(*server, policy);
}

Result<BrokerSocket> connect_runtime_broker(const BrokerEndpoint& endpoint, const std::atomic<bool>* cancel) {
  // The deadline is fixed once and tested only after a failed attempt, so even a window of zero
  // gets one try.
  const auto deadline = std::chrono::steady_clock::now() + endpoint.connect_window;
  while (true) {
    auto connected = platform::connect_local_socket(endpoint.socket);
    if (connected) {
      BrokerSocket socket(std::move(*connected));
      // Only a failed connect is retried; a server that fails the check ends the call at once.
      auto verified = verify_broker_pipe_server(socket, endpoint.policy);
      // Dropping the socket closes it before anything was written.
      if (!verified) return fail("Could not authenticate the Runtime Broker service: " + verified.error().message);
      return socket;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Could not connect to the Runtime Broker: " + connected.error().message);
    }
    if (cancel && cancel->load(std::memory_order_acquire)) return fail(std::string(kOperationCancelled));
    std::this_thread::sleep_for(endpoint.connect_retry);
  }
}

}  // namespace qor::app::runtimes
