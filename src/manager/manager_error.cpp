#include "manager/manager_error.hpp"

namespace qor::manager {

ManagerError ManagerError::registry(const store::RegistryError& e) {
  ManagerError out(Kind::registry, e.message());
  out.registry_kind = e.kind;
  return out;
}

std::string ManagerError::message() const {
  switch (kind) {
    case Kind::invalid_request:
    case Kind::unsupported_runtime:
    case Kind::health_gate: return detail;
    case Kind::verification: return "runtime package verification failed: " + detail;
    case Kind::store: return "runtime store operation failed: " + detail;
    case Kind::registry: return "runtime registry operation failed: " + detail;
    case Kind::io: return "runtime-manager I/O failed: " + detail;
    case Kind::json: return "runtime-manager JSON failed: " + detail;
  }
  return detail;
}

std::string_view manager_error_code(const ManagerError& error) {
  using RK = store::RegistryError::Kind;
  switch (error.kind) {
    case ManagerError::Kind::invalid_request: return "invalidRequest";
    case ManagerError::Kind::unsupported_runtime: return "unsupportedRuntime";
    case ManagerError::Kind::health_gate: return "healthGateFailed";
    case ManagerError::Kind::verification: return "verificationFailed";
    case ManagerError::Kind::store: return "storeFailed";
    case ManagerError::Kind::registry:
      switch (error.registry_kind) {
        case RK::incompatible_target: return "incompatibleRuntime";
        case RK::activation_rejected: return "healthGateFailed";
        case RK::in_use: return "runtimeInUse";
        case RK::io:
        case RK::store:
        case RK::missing_dependency:
        case RK::ambiguous_dependency:
        case RK::dependency_cycle:
        case RK::plain: return "registryFailed";
      }
      return "registryFailed";
    case ManagerError::Kind::io: return "ioFailed";
    case ManagerError::Kind::json: return "jsonFailed";
  }
  return "invalidRequest";
}

ManagerError health_reader_panicked(HealthStream stream) {
  return ManagerError::health_gate(stream == HealthStream::stdout_stream ? "runtime health stdout reader panicked"
                                                                         : "runtime health stderr reader panicked");
}

}  // namespace qor::manager
