#pragma once
// The runtime manager's errors: a kind, which decides the code of the error line, and the display
// text. Lower layers' texts are wrapped behind a fixed lead, never reworded, and the lower error
// stays as the cause: a registry failure's code follows the registry's kind.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qor::manager {

enum class ManagerErrorKind {
  invalid_request,      // the request breaks a rule; the text is shown as it is
  unsupported_runtime,  // the allowlist refused a runtime; shown as it is
  health_gate,          // a runtime failed its health probe; shown as it is
  verification,         // a package, signature or publisher key was refused
  store,                // a runtime-store operation failed
  registry,             // a registry operation failed; its cause is the registry's error
  io,                   // reading or writing the manager's own streams failed
  json,                 // a JSON value could not be encoded or decoded
};

// The kind's lead, where it has one, before the payload's own text.
Error manager_error(ManagerErrorKind kind, const std::string& detail);

inline Error invalid_request(std::string text) { return Error(ManagerErrorKind::invalid_request, std::move(text)); }
inline Error unsupported_runtime(std::string text) {
  return Error(ManagerErrorKind::unsupported_runtime, std::move(text));
}
inline Error health_gate_failed(std::string text) { return Error(ManagerErrorKind::health_gate, std::move(text)); }
inline Error verification_failed(const Error& e) {
  return manager_error(ManagerErrorKind::verification, e.message).caused_by(e);
}
inline Error store_failed(const Error& e) { return manager_error(ManagerErrorKind::store, e.message).caused_by(e); }
inline Error registry_failed(const Error& e) {
  return manager_error(ManagerErrorKind::registry, e.message).caused_by(e);
}
inline Error io_failed(const Error& e) { return manager_error(ManagerErrorKind::io, e.message).caused_by(e); }
inline Error json_failed(const std::string& text) { return manager_error(ManagerErrorKind::json, text); }

// The code of the error line: one of the ten texts callers branch on.
std::string_view manager_error_code(const Error& error);

// Which of a health probe's two output readers ended by a fault instead of returning its bytes.
enum class HealthStream { stdout_stream, stderr_stream };

// "runtime health stdout reader panicked" / "runtime health stderr reader panicked".
Error health_reader_panicked(HealthStream stream);

}  // namespace qor::manager
