#pragma once
// One connection, one request: the peer checked by its kernel credentials, one request frame read
// and checked, and the answer: a cancellation at once on the control path, every other request
// through the dispatcher, which streams its replies. A refused request gets no reply at all.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "broker/broker_state.hpp"
#include "broker/client_connection.hpp"
#include "broker/client_principal.hpp"
#include "broker/session_lines.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::broker {

// Serves one request; the connection's request deadlines, when armed, end once the request frame
// has been read. What ended the session early is the error of the step that failed, its errno
// with it; a channel failure with ETIMEDOUT is a client that missed a deadline of its request.
Status serve_client_session(ClientConnection& connection, BrokerState& state, const ClientPrincipal& principal);

// Which session of the server this is (numbered from 1 as connections are accepted), who its
// client is and how long it may take over the request.
struct SessionTerms {
  std::uint64_t number = 0;
  SessionDeadlines deadlines;
  std::optional<platform::PeerCredentials> peer;  // as the kernel gave it at accept
  // Set by the server while other clients wait for a session that this one's peer holds beyond
  // its share (see ClientConnection::await_request).
  std::shared_ptr<const std::atomic<bool>> yield;
  // Where the session's closing line goes, so that a uid whose sessions keep failing cannot flood
  // the log; the broker's own report when none.
  SessionLines* lines = nullptr;
};

// How the session's log lines name it: "session {n} of process {pid} (uid {uid})", or "session
// {n} of an unknown process".
std::string session_label(std::uint64_t number, const platform::PeerCredentials* peer);

// The body of a session thread: serves the connection, prints "Runtime-broker client failed:
// {session}: {text}" for a failure unless the client simply hung up, or "Runtime-broker {session}
// closed: {reason}" for a client past a deadline, and closes the connection.
void run_client_session(std::shared_ptr<BrokerState> state, platform::UniqueFd socket, const std::atomic<bool>& stop,
                        ClientPrincipal principal, SessionTerms terms);

}  // namespace qor::broker
