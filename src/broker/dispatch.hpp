#pragma once
// Serving one client request under the broker operation lock: list and installBundledBaseline
// from the catalog, every other action by one manager run whose progress streams to the client,
// with the catalog made stale before a change and refreshed after it. Cancellations take the
// control path instead, outside the operation lock.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker_state.hpp"
#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/broker_request.hpp"
#include "broker/protocol/byte_stream.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::broker {

// Serves request for the client at peer, writing every reply to client itself: progress as it
// comes, then the terminal message. On failure the caller sends the broker's error reply.
Status handle_request(BrokerState& state, const BrokerRequest& request, ByteStream& client,
                      const platform::PeerCredentials& peer);

// handle_request with the operation lock already held; peer is null for the broker's own requests.
Status dispatch_locked(BrokerState& state, const BrokerRequest& request, ByteStream& client,
                       const platform::PeerCredentials* peer);

// Stops the manager run of target when it runs for requester's user: true when one was stopped.
Result<bool> cancel_manager_operation(BrokerState& state, std::string_view target, uid_t requester);

// Stops whatever manager run is in progress, without waiting; reports nothing.
void kill_active_manager(BrokerState& state);

// Whether an action of this type changes the writable store.
bool is_mutating_action(std::string_view type);

// The action's type ("broker action type is unavailable" when it has none).
Result<std::string> broker_action_type(const BrokerRequest& request);

// The id of the catalog refresh that follows a change made for request_id: the id followed by
// "-refresh", the id cut first so that the refresh id stays within 64 characters.
std::string refresh_request_id(std::string_view request_id);

// Sends the run's terminal messages in order; the first failure ends it.
Status send_terminal_messages(const std::vector<BrokerMessage>& messages, ByteStream& client);

// Sends the result and error messages of a just-built catalog under request_id.
Status send_list_reply(std::string_view request_id, const CatalogMessages& catalog, ByteStream& client);

// Wraps a manager message under request_id; a refusal is a protocol error.
Result<BrokerMessage> wrap_message(std::string_view request_id, json::Value payload);

}  // namespace qor::broker
