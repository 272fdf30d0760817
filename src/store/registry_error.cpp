#include "store/registry_error.hpp"

namespace qor::store {

RegistryError RegistryError::io(const Error& e) { return {Kind::io, e.message, e.code}; }

RegistryError RegistryError::store(const StoreError& e) { return {Kind::store, e.message()}; }

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::io: return "runtime registry I/O failed: " + detail;
    case Kind::store: return "runtime store verification failed: " + detail;
    case Kind::incompatible_target: return "runtime target is incompatible: " + detail;
    case Kind::missing_dependency: return "missing runtime dependency " + detail;
    case Kind::ambiguous_dependency: return "ambiguous runtime dependency " + detail;
    case Kind::dependency_cycle: return "runtime dependency cycle includes manifest " + detail;
    case Kind::activation_rejected: return "runtime activation rejected: " + detail;
    case Kind::in_use: return "runtime is still in use: " + detail;
    case Kind::plain: break;
  }
  return detail;
}

RegistryError registry_io_at(const Error& e, const std::filesystem::path& path) {
  using platform::Hazard;
  switch (e.kind<Hazard>().value_or(Hazard::none)) {
    case Hazard::redirected: return RegistryError::plain("links are forbidden in runtime registry storage: " + shown(path));
    case Hazard::special:
      return RegistryError::plain("Windows reparse points are forbidden in runtime registry storage: " + shown(path));
    case Hazard::sparse:
      return RegistryError::plain("Windows sparse files are forbidden in runtime registry storage: " + shown(path));
    case Hazard::extra_links:
    case Hazard::none: break;
  }
  return RegistryError::io(e);
}

}  // namespace qor::store
