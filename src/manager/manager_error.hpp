#pragma once
// The runtime manager's error: a kind, the payload's own text, and for registry failures the
// registry's kind, which decides the code of the error line. Lower layers' texts are wrapped
// behind a fixed lead, never reworded.
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "formats/bundle_error.hpp"
#include "platform/os_error.hpp"
#include "store/registry_error.hpp"
#include "store/store_error.hpp"

namespace qor::manager {

struct ManagerError {
  enum class Kind {
    invalid_request,      // the request breaks a rule; the text is shown as it is
    unsupported_runtime,  // the allowlist refused a runtime; shown as it is
    health_gate,          // a runtime failed its health probe; shown as it is
    verification,         // a package, signature or publisher key was refused
    store,                // a runtime-store operation failed
    registry,             // a registry operation failed; registry_kind says how
    io,                   // reading or writing the manager's own streams failed
    json,                 // a JSON value could not be encoded or decoded
  };

  Kind kind = Kind::invalid_request;
  std::string detail;  // the payload's own display text
  store::RegistryError::Kind registry_kind = store::RegistryError::Kind::plain;

  ManagerError() = default;
  ManagerError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}

  static ManagerError invalid_request(std::string text) { return {Kind::invalid_request, std::move(text)}; }
  static ManagerError unsupported_runtime(std::string text) { return {Kind::unsupported_runtime, std::move(text)}; }
  static ManagerError health_gate(std::string text) { return {Kind::health_gate, std::move(text)}; }
  static ManagerError verification(const Error& e) { return {Kind::verification, e.message}; }
  static ManagerError store(const store::StoreError& e) { return {Kind::store, e.message()}; }
  static ManagerError registry(const store::RegistryError& e);
  static ManagerError io(const Error& e) { return {Kind::io, e.message}; }
  static ManagerError json(std::string text) { return {Kind::json, std::move(text)}; }

  // The display text, which becomes the error line's "message".
  std::string message() const;
  bool operator==(const ManagerError&) const = default;
};

template <class T>
using ManagerResult = Result<T, ManagerError>;
using ManagerStatus = ManagerResult<void>;

// The code of the error line: one of the ten texts callers branch on.
std::string_view manager_error_code(const ManagerError& error);

// Which of a health probe's two output readers ended by a fault instead of returning its bytes.
enum class HealthStream { stdout_stream, stderr_stream };

// "runtime health stdout reader panicked" / "runtime health stderr reader panicked".
ManagerError health_reader_panicked(HealthStream stream);

}  // namespace qor::manager
