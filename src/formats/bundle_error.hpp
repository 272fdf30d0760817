#pragma once
// The error of every package-format reader: an I/O failure, a zip container fault, or a plain
// message shown unchanged.
#include <string>
#include <utility>

#include "core/result.hpp"

namespace qor::formats {

struct BundleError {
  enum class Kind { io, zip, message };

  Kind kind = Kind::message;
  std::string detail;

  BundleError() = default;
  BundleError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}
  // A plain error from a lower layer (manifest decoding, a validation rule) is a message.
  BundleError(const Error& e) : detail(e.message) {}
  BundleError(Error&& e) : detail(std::move(e.message)) {}

  static BundleError io(std::string d) { return {Kind::io, std::move(d)}; }
  static BundleError zip(std::string d) { return {Kind::zip, std::move(d)}; }
  static BundleError message(std::string d) { return {Kind::message, std::move(d)}; }

  std::string text() const {
    switch (kind) {
      case Kind::io: return "bundle I/O failed: " + detail;
      case Kind::zip: return "invalid ZIP container: " + detail;
      case Kind::message: break;
    }
    return detail;
  }
  bool operator==(const BundleError&) const = default;
};

template <class T>
using BundleResult = Result<T, BundleError>;

inline Unexpected<BundleError> bundle_fail(std::string message) {
  return {BundleError::message(std::move(message))};
}

}  // namespace qor::formats
