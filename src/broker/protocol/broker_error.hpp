#pragma once
// The failure of the broker engine: what a request that the broker cannot serve fails with. Its
// message() is the text the broker sends back as its own error reply.
#include <string>
#include <utility>

#include "broker/protocol/protocol_error.hpp"

namespace qor::broker {

struct BrokerError {
  enum class Kind {
    broker,      // a refusal or failure of the broker itself, shown as is
    manager,     // the runtime manager broke its contract, shown as is
    io,          // an I/O error
    json,        // a JSON document could not be read or written
    protocol,    // a frame or broker document failed
    checkpoint,  // the restart checkpoint failed
  };

  Kind kind = Kind::broker;
  std::string detail;

  static BrokerError broker(std::string text) { return {Kind::broker, std::move(text)}; }
  static BrokerError manager(std::string text) { return {Kind::manager, std::move(text)}; }
  static BrokerError io(std::string text) { return {Kind::io, std::move(text)}; }
  static BrokerError json(std::string text) { return {Kind::json, std::move(text)}; }
  static BrokerError protocol(const ProtocolError& error) { return {Kind::protocol, error.message()}; }
  static BrokerError checkpoint(std::string text) { return {Kind::checkpoint, std::move(text)}; }

  std::string message() const;
};

template <class T>
using BrokerResult = Result<T, BrokerError>;
using BrokerStatus = Result<void, BrokerError>;

}  // namespace qor::broker
