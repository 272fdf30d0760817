#pragma once
// One connection, one request: the peer checked by its kernel credentials, one request frame read
// and checked, and the answer: a cancellation at once on the control path, every other request
// through the dispatcher, which streams its replies. A refused request gets no reply at all.
#include <atomic>
#include <memory>
#include <string>

#include "broker/broker_state.hpp"
#include "broker/client_connection.hpp"
#include "broker/client_principal.hpp"
#include "core/result.hpp"
#include "platform/fd.hpp"

namespace qor::broker {

// What ended a session early: the text of its diagnostic line, and the system error behind it
// when there is one.
struct SessionFailure {
  int code = 0;
  std::string text;
};

Result<void, SessionFailure> serve_client_session(ClientConnection& connection, BrokerState& state,
                                                  const ClientPrincipal& principal);

// The body of a session thread: serves the connection, prints "Runtime-broker client failed:
// {text}" for a failure unless the client simply hung up, and closes the connection.
void run_client_session(std::shared_ptr<BrokerState> state, platform::UniqueFd socket, const std::atomic<bool>& stop,
                        ClientPrincipal principal);

}  // namespace qor::broker
