#pragma once
// The failures of the broker engine: what a request that the broker cannot serve fails with. The
// message is the text the broker sends back as its own error reply.
#include <string>
#include <utility>

#include "broker/protocol/protocol_error.hpp"
#include "core/result.hpp"

namespace qor::broker {

enum class BrokerErrorKind {
  broker,      // a refusal or failure of the broker itself, shown as is
  manager,     // the runtime manager broke its contract, shown as is
  io,          // an I/O error
  json,        // a JSON document could not be read or written
  protocol,    // a frame or broker document failed; the protocol's error is the cause
  checkpoint,  // the restart checkpoint failed
};

// The kind's lead, where it has one, before the text.
Error broker_error(BrokerErrorKind kind, const std::string& detail);

inline Error broker_failure(std::string text) { return Error(BrokerErrorKind::broker, std::move(text)); }
inline Error manager_fault(std::string text) { return Error(BrokerErrorKind::manager, std::move(text)); }
inline Error broker_io(const std::string& text) { return broker_error(BrokerErrorKind::io, text); }
inline Error broker_json(const std::string& text) { return broker_error(BrokerErrorKind::json, text); }
inline Error broker_protocol(const Error& e) { return broker_error(BrokerErrorKind::protocol, e.message).caused_by(e); }
inline Error broker_checkpoint(const std::string& text) { return broker_error(BrokerErrorKind::checkpoint, text); }

}  // namespace qor::broker
