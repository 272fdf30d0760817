#pragma once
// The error of every registry operation. Its kind tells the runtime manager which error code to
// report; message() is the full text a user sees.
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "platform/os_error.hpp"
#include "store/store_error.hpp"

namespace qor::store {

struct RegistryError {
  enum class Kind {
    io,                    // an operating-system failure
    store,                 // a failure of the runtime store itself
    incompatible_target,   // a runtime built for another host
    missing_dependency,    // nothing provides a needed capability
    ambiguous_dependency,  // several runtimes provide it and none is selected
    dependency_cycle,      // runtimes that need each other
    activation_rejected,   // the caller's health gate refused the plan
    in_use,                // an uninstall of a runtime something still needs
    plain,                 // a finished message
  };

  Kind kind = Kind::plain;
  // The kind's own part of the text: the I/O or store error's text, a capability as id@version,
  // a manifest digest, or the whole message.
  std::string detail;
  int code = 0;  // errno of an I/O failure, 0 otherwise

  RegistryError() = default;
  RegistryError(Kind k, std::string d, int c = 0) : kind(k), detail(std::move(d)), code(c) {}

  static RegistryError plain(std::string text) { return {Kind::plain, std::move(text)}; }
  static RegistryError io(const Error& e);
  static RegistryError store(const StoreError& e);
  static RegistryError missing_dependency(const std::string& id, const std::string& version) {
    return {Kind::missing_dependency, id + "@" + version};
  }
  static RegistryError ambiguous_dependency(const std::string& id, const std::string& version) {
    return {Kind::ambiguous_dependency, id + "@" + version};
  }

  std::string message() const;
  bool operator==(const RegistryError&) const = default;
};

template <class T>
using RegistryResult = Result<T, RegistryError>;
using RegistryStatus = RegistryResult<void>;

inline Unexpected<RegistryError> registry_fail(std::string message) {
  return {RegistryError::plain(std::move(message))};
}

inline Unexpected<RegistryError> registry_fail(RegistryError::Kind kind, std::string detail) {
  return {RegistryError(kind, std::move(detail))};
}

// An operating-system failure met at path. The platform's refusals of links, mount points, special
// and sparse files become the registry's storage messages, so they name the path.
RegistryError registry_io_at(const Error& e, const std::filesystem::path& path);

}  // namespace qor::store
