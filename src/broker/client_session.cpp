/*
 * Runs one client session from credential check to closing line. run_client_session arms the
 * request deadlines and calls serve_client_session, which checks the peer before it reads a byte,
 * reads one frame, and then either answers a cancellation itself or hands the request to the
 * dispatcher. An error returned from there becomes a log line, unless it shows that the client
 * hung up.
 */
#include "broker/client_session.hpp"

#include <cerrno>

#include "broker/dispatch.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/frame.hpp"
#include "platform/socket/local_socket.hpp"

namespace qor::broker {
namespace {

// Writes one message the session makes itself.
Status reply(ClientConnection& connection, std::string_view request_id, json::Value payload) {
  QOR_TRY(BrokerMessage message, wrap_message(request_id, std::move(payload)));
  return write_broker_frame(connection, message.to_json(), kMaxBrokerFrameBytes);
}

// The client closed its end: no diagnostic is owed.
bool client_hung_up(const Error& e) { return e.code == EPIPE || e.code == ECONNRESET; }

// The client missed a deadline of its request; the channel's text says which.
bool overdue(const Error& e) { return e.is(ProtocolErrorKind::io) && e.code == ETIMEDOUT; }

}  // namespace

Status serve_client_session(ClientConnection& connection, BrokerState& state, const ClientPrincipal& principal) {
  QOR_TRY(auto peer, platform::peer_credentials(connection.fd()));
  // Without a process id the client cannot be identified, so the session ends before the
  // permission check.
  if (peer.pid == 0) return fail(platform::os_error(ESRCH, "runtime-broker client process is unknown"));
  if (!peer_may_connect(peer, principal)) {
    return fail(platform::os_error(EACCES, "runtime-broker client " + std::to_string(peer.uid) + " is not permitted"));
  }

  QOR_TRY(std::string body, read_broker_frame(connection, kMaxBrokerFrameBytes));
  // Disarms the deadlines as soon as the frame is complete, so that handling the request, however
  // long it takes, is not timed as a slow client.
  connection.request_read();
  QOR_TRY(BrokerRequest request, parse_broker_request(body));

  if (auto target = request.cancellation_target()) {
    // The requester's uid goes along with the target, and the answer is written from this session
    // without entering the dispatcher.
    QOR_TRY(auto stopped, cancel_manager_operation(state, *target, peer.uid));
    return reply(connection, request.request_id, cancellation_answer(stopped, *target));
  }
  auto handled = handle_request(state, request, connection, peer);
  if (handled) return {};
  // A failure in the dispatcher is told to the client as an error payload. Once that reply is
  // written the session counts as served, so run_client_session logs nothing for it.
  return reply(connection, request.request_id, broker_error_payload(handled.error().message));
}

std::string session_label(std::uint64_t number, const platform::PeerCredentials* peer) {
  std::string label = "session " + std::to_string(number) + " of ";
  if (!peer) return label + "an unknown process";
  return label + "process " + std::to_string(peer->pid) + " (uid " + std::to_string(peer->uid) + ")";
}

void run_client_session(std::shared_ptr<BrokerState> state, platform::UniqueFd socket, const std::atomic<bool>& stop,
                        ClientPrincipal principal, SessionTerms terms) {
  // The log line says the session is closed, so it is written once the socket is.
  std::string closing;
  {
    // The inner scope ends the connection's life, and with it the socket, before the closing line
    // is written below.
    ClientConnection connection(std::move(socket), stop);
    connection.await_request(terms.deadlines, terms.yield.get());
    auto served = serve_client_session(connection, *state, principal);
    if (served || client_hung_up(served.error())) return;
    // Asked here because the descriptor is still open; after the scope ends the kernel could no
    // longer be queried through it. If this fails too, the label says "an unknown process".
    if (!terms.peer) {
      if (auto peer = platform::peer_credentials(connection.fd())) terms.peer = std::move(*peer);
    }
    const std::string session = session_label(terms.number, terms.peer ? &*terms.peer : nullptr);
    // Needs both the channel's error kind and ETIMEDOUT, so a timeout of another kind is logged as
    // a failure.
    if (overdue(served.error())) {
      closing = "Runtime-broker " + session + " closed: " + protocol_detail(served.error());
    } else {
      closing = "Runtime-broker client failed: " + session + ": " + served.error().message;
    }
  }
  // The session lines are kept by uid, so a client without known credentials goes to the broker's
  // own report.
  if (terms.lines && terms.peer) {
    terms.lines->write(terms.peer->uid, std::move(closing));
  } else {
    state->report(closing);
  }
}

}  // namespace qor::broker
