#pragma once
// Who may use the broker's socket. The client SID of the command line keeps its textual rule;
// on Linux it names a user ("S-1-22-1-<uid>") or a group ("S-1-22-2-<gid>"). Besides that
// principal, root and the broker's own user always pass, and every peer is checked by the
// credentials the kernel gives for its connection.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/socket/local_socket.hpp"
#include "platform/socket/peer_credentials.hpp"

namespace qor::broker {

struct ClientPrincipal {
  enum class Kind { user, group };
  Kind kind = Kind::user;
  std::uint32_t id = 0;  // the uid or gid
};

// 4 to 184 bytes; "S-1-" first; after the first two characters only ASCII digits and "-"; no "-"
// last and no two together.
bool is_valid_client_sid(std::string_view sid);

// The user or group a SID names; the reason it names none otherwise.
Result<ClientPrincipal> principal_from_sid(std::string_view sid);

// The user running the broker: who may connect when no SID is given.
ClientPrincipal invoking_user();

// The socket file for the principal: a user's own (0600), or the broker's and the group's (0660).
platform::SocketAccess socket_access(const ClientPrincipal& principal);

// Root, the broker's own user and the principal (a group counting its supplementary members).
bool peer_may_connect(const platform::PeerCredentials& peer, const ClientPrincipal& principal);

}  // namespace qor::broker
