#pragma once
// The errors of every package-format reader: an I/O failure, a zip container fault, or a plain
// message (no kind) shown unchanged.
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor::formats {

enum class BundleErrorKind { io, zip };

inline Error bundle_io(const std::string& detail) { return Error(BundleErrorKind::io, "bundle I/O failed: " + detail); }
inline Error bundle_zip(const std::string& detail) {
  return Error(BundleErrorKind::zip, "invalid ZIP container: " + detail);
}

}  // namespace qor::formats
