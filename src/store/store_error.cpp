/*
 * Turns the platform's refusal of a forbidden kind of entry into a message naming the path, and
 * other failures into the store's general I/O error, with the original kept as the cause.
 */
#include "store/store_error.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::Hazard;

Error io_error_at(const Error& e, const fs::path& path) {
  switch (e.kind<Hazard>().value_or(Hazard::none)) {
    case Hazard::redirected:
      return Error("symbolic links are forbidden in runtime storage: " + shown(path)).caused_by(e);
    case Hazard::special:
      return Error("Windows reparse points are forbidden in runtime storage: " + shown(path)).caused_by(e);
    case Hazard::sparse:
      return Error("Windows sparse files are forbidden in runtime storage: " + shown(path)).caused_by(e);
    // Extra links have no message of their own here and take the general error.
    case Hazard::extra_links:
    case Hazard::none: break;
  }
  return store_io(e);
}

}  // namespace qor::store
