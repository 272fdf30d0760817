/*
 * Builds the errors that registry operations return. registry_error puts a lead chosen by kind
 * before the caller's detail and stores the kind in the error. The wrappers pass it a lower-level
 * error's message and attach that error as the cause, and registry_io_at first picks out the
 * storage hazards that get a finished message.
 */
#include "store/registry_error.hpp"

namespace qor::store {

Error registry_error(RegistryErrorKind kind, const std::string& detail, int code) {
  using Kind = RegistryErrorKind;
  std::string lead;
  switch (kind) {
    case Kind::io: lead = "runtime registry I/O failed: "; break;
    case Kind::store: lead = "runtime store verification failed: "; break;
    case Kind::incompatible_target: lead = "runtime target is incompatible: "; break;
    case Kind::missing_dependency: lead = "missing runtime dependency "; break;
    case Kind::ambiguous_dependency: lead = "ambiguous runtime dependency "; break;
    case Kind::dependency_cycle: lead = "runtime dependency cycle includes manifest "; break;
    case Kind::activation_rejected: lead = "runtime activation rejected: "; break;
    case Kind::in_use: lead = "runtime is still in use: "; break;
  }
  return Error(kind, lead + detail, code);
}

Error registry_io(const Error& e) { return registry_error(RegistryErrorKind::io, e.message, e.code).caused_by(e); }

// Passes no code, so the result has the default 0; an errno is carried over only by registry_io.
Error registry_store(const Error& e) { return registry_error(RegistryErrorKind::store, e.message).caused_by(e); }

Error registry_io_at(const Error& e, const std::filesystem::path& path) {
  using platform::Hazard;
  // An error without a Hazard kind counts as none and ends in registry_io, which does not add path
  // to the text.
  switch (e.kind<Hazard>().value_or(Hazard::none)) {
    case Hazard::redirected:
      return Error("links are forbidden in runtime registry storage: " + shown(path)).caused_by(e);
    case Hazard::special:
      return Error("Windows reparse points are forbidden in runtime registry storage: " + shown(path)).caused_by(e);
    case Hazard::sparse:
      return Error("Windows sparse files are forbidden in runtime registry storage: " + shown(path)).caused_by(e);
    case Hazard::extra_links:
    case Hazard::none: break;
  }
  return registry_io(e);
}

}  // namespace qor::store
