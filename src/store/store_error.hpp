#pragma once
// The error of every runtime-store operation: an operating-system failure, shown behind a fixed
// lead, or a finished message shown as it is.
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "platform/os_error.hpp"

namespace qor::store {

// Shaped like every module error: its `kind`, and message() for the full text a user sees;
// to_error() makes it a plain Error.
struct StoreError {
  enum class Kind { io, plain };

  Kind kind = Kind::plain;
  std::string detail;
  int code = 0;  // errno of an I/O failure, 0 otherwise

  StoreError() = default;
  StoreError(Kind k, std::string d, int c = 0) : kind(k), detail(std::move(d)), code(c) {}

  static StoreError plain(std::string text) { return {Kind::plain, std::move(text)}; }
  static StoreError io(const Error& e) { return {Kind::io, e.message, e.code}; }

  std::string message() const { return kind == Kind::io ? "runtime store I/O failed: " + detail : detail; }
  bool not_found() const { return kind == Kind::io && code == ENOENT; }
  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = StoreResult<void>;

inline Unexpected<StoreError> store_fail(std::string message) {
  return {StoreError::plain(std::move(message))};
}

// How a path appears in messages.
inline std::string shown(const std::filesystem::path& path) { return path.native(); }

// An operating-system failure met at path. The platform's refusals of links, mount points and
// special files become the storage rules' own messages, so they name the path.
StoreError io_error_at(const Error& e, const std::filesystem::path& path);

}  // namespace qor::store
