#pragma once
// The unit on the broker's socket: a 4-byte little-endian length, then that many bytes of one JSON
// document. Nothing stands between frames.
#include <cstddef>
#include <string>
#include <string_view>

#include "broker/protocol/byte_stream.hpp"
#include "broker/protocol/protocol_error.hpp"

namespace qor::broker {

// The largest body, for requests and messages alike.
inline constexpr std::size_t kMaxBrokerFrameBytes = 1048576;

// Reads one frame and returns its body. A length of 0 or above limit is refused before any body
// byte is read (the body buffer is sized only after that check); a stream that ends inside the
// frame fails with "failed to fill whole buffer".
Result<std::string> read_broker_frame(ByteStream& stream, std::size_t limit);

// Writes one frame: the length, then the body. An empty body, or one over limit, is refused and
// nothing is written. Sockets need no flush: the bytes are the peer's once written.
Status write_broker_frame(ByteStream& stream, std::string_view body, std::size_t limit);

}  // namespace qor::broker
