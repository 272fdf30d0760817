#pragma once
// The error of every package-format reader: an I/O failure, a zip container fault, or a plain
// message shown unchanged.
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor::formats {

// Shaped like every module error: its `kind`, and message() for the full text a user sees;
// to_error() makes it a plain Error, and plain() takes one in.
struct BundleError {
  enum class Kind { io, zip, plain };

  Kind kind = Kind::plain;
  std::string detail;

  BundleError() = default;
  BundleError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}

  static BundleError io(std::string d) { return {Kind::io, std::move(d)}; }
  static BundleError zip(std::string d) { return {Kind::zip, std::move(d)}; }
  static BundleError plain(std::string d) { return {Kind::plain, std::move(d)}; }
  // A plain error from a lower layer (manifest decoding, a validation rule) is shown unchanged.
  static BundleError plain(const Error& e) { return plain(e.message); }

  std::string message() const {
    switch (kind) {
      case Kind::io: return "bundle I/O failed: " + detail;
      case Kind::zip: return "invalid ZIP container: " + detail;
      case Kind::plain: break;
    }
    return detail;
  }
  bool operator==(const BundleError&) const = default;
};

template <class T>
using BundleResult = Result<T, BundleError>;

inline Unexpected<BundleError> bundle_fail(std::string message) {
  return {BundleError::plain(std::move(message))};
}

}  // namespace qor::formats
