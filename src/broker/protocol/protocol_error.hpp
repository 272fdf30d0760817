#pragma once
// The failure of a frame operation, and of reading or checking a broker document.
#include <string>
#include <utility>

#include "platform/os_error.hpp"

namespace qor::broker {

struct ProtocolError {
  enum class Kind {
    io,       // the stream failed; `code` is its errno (0 when it has none)
    message,  // a refusal of this protocol
  };

  Kind kind = Kind::message;
  int code = 0;
  std::string detail;

  static ProtocolError io(const Error& error) { return {Kind::io, error.code, error.message}; }
  static ProtocolError io(std::string text) { return {Kind::io, 0, std::move(text)}; }
  static ProtocolError refusal(std::string text) { return {Kind::message, 0, std::move(text)}; }

  std::string message() const {
    return kind == Kind::io ? "runtime-broker channel failed: " + detail : detail;
  }
};

}  // namespace qor::broker
