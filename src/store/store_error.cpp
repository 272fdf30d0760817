#include "store/store_error.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::Hazard;

StoreError io_error_at(const Error& e, const fs::path& path) {
  switch (e.kind<Hazard>().value_or(Hazard::none)) {
    case Hazard::redirected: return StoreError::plain("symbolic links are forbidden in runtime storage: " + shown(path));
    case Hazard::special: return StoreError::plain("Windows reparse points are forbidden in runtime storage: " + shown(path));
    case Hazard::sparse: return StoreError::plain("Windows sparse files are forbidden in runtime storage: " + shown(path));
    case Hazard::extra_links:
    case Hazard::none: break;
  }
  return StoreError::io(e);
}

}  // namespace qor::store
