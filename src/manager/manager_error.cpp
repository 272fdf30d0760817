/*
 * Gives the manager's errors their display text and the code that callers branch on. The text is
 * settled when an error is built, while the code is worked out from the error's kind when the
 * error line is encoded. A registry error takes one more step, because its code comes from the
 * kind of the error stored as its cause; wrapping one without that cause loses the finer code.
 */
#include "manager/manager_error.hpp"

#include "store/registry_error.hpp"

namespace qor::manager {

// A store error with the detail "disk full" reads "runtime store operation failed: disk full",
// while an invalid request keeps its detail unchanged.
Error manager_error(ManagerErrorKind kind, const std::string& detail) {
  switch (kind) {
    case ManagerErrorKind::invalid_request:
    case ManagerErrorKind::unsupported_runtime:
    case ManagerErrorKind::health_gate: return Error(kind, detail);
    case ManagerErrorKind::verification: return Error(kind, "runtime package verification failed: " + detail);
    case ManagerErrorKind::store: return Error(kind, "runtime store operation failed: " + detail);
    case ManagerErrorKind::registry: return Error(kind, "runtime registry operation failed: " + detail);
    case ManagerErrorKind::io: return Error(kind, "runtime-manager I/O failed: " + detail);
    case ManagerErrorKind::json: return Error(kind, "runtime-manager JSON failed: " + detail);
  }
  // Reached only by a value outside the enumeration. With no default label, a compiler can warn
  // when a new kind lacks a case.
  return Error(kind, detail);
}

namespace {

std::string_view registry_code(const Error& error) {
  using RK = store::RegistryErrorKind;
  // Empty both when there is no cause and when the cause is not a registry error; either way the
  // general code is used.
  const std::optional<RK> kind = error.cause ? error.cause->kind<RK>() : std::nullopt;
  if (!kind) return "registryFailed";
  switch (*kind) {
    case RK::incompatible_target: return "incompatibleRuntime";
    case RK::activation_rejected: return "healthGateFailed";
    case RK::in_use: return "runtimeInUse";
    case RK::io:
    case RK::store:
    case RK::missing_dependency:
    case RK::ambiguous_dependency:
    case RK::dependency_cycle: return "registryFailed";
  }
  return "registryFailed";
}

}  // namespace

std::string_view manager_error_code(const Error& error) {
  // An error of some other kind, such as a lower layer's error that was not wrapped, is reported
  // as "invalidRequest".
  switch (error.kind<ManagerErrorKind>().value_or(ManagerErrorKind::invalid_request)) {
    case ManagerErrorKind::invalid_request: return "invalidRequest";
    case ManagerErrorKind::unsupported_runtime: return "unsupportedRuntime";
    case ManagerErrorKind::health_gate: return "healthGateFailed";
    case ManagerErrorKind::verification: return "verificationFailed";
    case ManagerErrorKind::store: return "storeFailed";
    case ManagerErrorKind::registry: return registry_code(error);
    case ManagerErrorKind::io: return "ioFailed";
    case ManagerErrorKind::json: return "jsonFailed";
  }
  return "invalidRequest";
}

Error health_reader_panicked(HealthStream stream) {
  return health_gate_failed(stream == HealthStream::stdout_stream ? "runtime health stdout reader panicked"
                                                                  : "runtime health stderr reader panicked");
}

}  // namespace qor::manager
