#include "broker/client_session.hpp"

#include <cerrno>

#include "broker/dispatch.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "platform/local_socket.hpp"

namespace qor::broker {
namespace {

using SessionStatus = Result<void, SessionFailure>;

SessionFailure failure_of(const ProtocolError& error) {
  SessionFailure failure{error.code, error.message()};
  if (error.code == ETIMEDOUT) {
    failure.overdue = true;
    failure.reason = error.detail;
  }
  return failure;
}
SessionFailure failure_of(const BrokerError& error) { return {0, error.message()}; }

// Writes one message the session makes itself.
SessionStatus reply(ClientConnection& connection, std::string_view request_id, json::Value payload) {
  auto message = wrap_message(request_id, std::move(payload));
  if (!message) return fail(failure_of(message.error()));
  auto written = write_broker_frame(connection, message->to_json(), kMaxBrokerFrameBytes);
  if (!written) return fail(failure_of(written.error()));
  return {};
}

// The client closed its end: no diagnostic is owed.
bool client_hung_up(const SessionFailure& failure) { return failure.code == EPIPE || failure.code == ECONNRESET; }

}  // namespace

Result<void, SessionFailure> serve_client_session(ClientConnection& connection, BrokerState& state,
                                                  const ClientPrincipal& principal) {
  auto peer = platform::peer_credentials(connection.fd());
  if (!peer) return fail(SessionFailure{peer.error().code, peer.error().message});
  if (peer->pid == 0) return fail(SessionFailure{ESRCH, "runtime-broker client process is unknown"});
  if (!peer_may_connect(*peer, principal)) {
    return fail(SessionFailure{EACCES, "runtime-broker client " + std::to_string(peer->uid) + " is not permitted"});
  }

  auto body = read_broker_frame(connection, kMaxBrokerFrameBytes);
  if (!body) return fail(failure_of(body.error()));
  connection.request_read();
  auto request = parse_broker_request(*body);
  if (!request) return fail(failure_of(request.error()));

  if (auto target = request->cancellation_target()) {
    auto stopped = cancel_manager_operation(state, *target, peer->uid);
    if (!stopped) return fail(failure_of(stopped.error()));
    return reply(connection, request->request_id, cancellation_answer(*stopped, *target));
  }
  auto handled = handle_request(state, *request, connection, *peer);
  if (handled) return {};
  return reply(connection, request->request_id, broker_error_payload(handled.error().message()));
}

void run_client_session(std::shared_ptr<BrokerState> state, platform::UniqueFd socket, const std::atomic<bool>& stop,
                        ClientPrincipal principal, SessionTerms terms) {
  // The log line says the session is closed, so it is written once the socket is.
  std::string closing;
  {
    ClientConnection connection(std::move(socket), stop);
    connection.await_request(terms.deadlines);
    auto served = serve_client_session(connection, *state, principal);
    if (served || client_hung_up(served.error())) return;
    if (served.error().overdue) {
      std::string client = "an unknown process";
      if (auto peer = platform::peer_credentials(connection.fd())) {
        client = "process " + std::to_string(peer->pid) + " (uid " + std::to_string(peer->uid) + ")";
      }
      closing = "Runtime-broker session " + std::to_string(terms.number) + " of " + client +
                " closed: " + served.error().reason;
    } else {
      closing = "Runtime-broker client failed: " + served.error().text;
    }
  }
  state->report(closing);
}

}  // namespace qor::broker
