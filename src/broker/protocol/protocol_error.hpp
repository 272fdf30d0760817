#pragma once
// The failures of a frame operation, and of reading or checking a broker document.
#include <string>
#include <utility>

#include "core/result.hpp"
#include "platform/os_error.hpp"

namespace qor::broker {

enum class ProtocolErrorKind {
  io,       // the stream failed; `code` is its errno (0 when it has none), the failure its cause
  refusal,  // a refusal of this protocol
};

inline Error protocol_io(const Error& e) {
  return Error(ProtocolErrorKind::io, "runtime-broker channel failed: " + e.message, e.code).caused_by(e);
}
inline Error protocol_io(const std::string& text) { return protocol_io(Error(text)); }
inline Error protocol_refusal(std::string text) { return Error(ProtocolErrorKind::refusal, std::move(text)); }

// The text without the channel's lead: a stream failure's own, or the whole refusal.
inline const std::string& protocol_detail(const Error& e) {
  return e.is(ProtocolErrorKind::io) && e.cause ? e.cause->message : e.message;
}

}  // namespace qor::broker
