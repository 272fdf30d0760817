#pragma once
// The errors of every registry operation. The kind tells the runtime manager which error code to
// report; a finished message has none.
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/os_error.hpp"
#include "store/store_error.hpp"

namespace qor::store {

enum class RegistryErrorKind {
  io,                    // an operating-system failure
  store,                 // a failure of the runtime store itself
  incompatible_target,   // a runtime built for another host
  missing_dependency,    // nothing provides a needed capability
  ambiguous_dependency,  // several runtimes provide it and none is selected
  dependency_cycle,      // runtimes that need each other
  activation_rejected,   // the caller's health gate refused the plan
  in_use,                // an uninstall of a runtime something still needs
};

// The kind's lead before its own part of the text (an I/O or store error's text, a capability as
// id@version, a manifest digest, ...); code is the errno of an I/O failure.
Error registry_error(RegistryErrorKind kind, const std::string& detail, int code = 0);
// An operating-system failure (its errno stays), or a runtime-store failure, as the cause.
Error registry_io(const Error& e);
Error registry_store(const Error& e);
inline Error missing_dependency(const std::string& id, const std::string& version) {
  return registry_error(RegistryErrorKind::missing_dependency, id + "@" + version);
}
inline Error ambiguous_dependency(const std::string& id, const std::string& version) {
  return registry_error(RegistryErrorKind::ambiguous_dependency, id + "@" + version);
}

// An operating-system failure met at path, which stays its cause. The platform's refusals of links,
// mount points, special and sparse files become the registry's storage messages, so they name the
// path.
Error registry_io_at(const Error& e, const std::filesystem::path& path);

}  // namespace qor::store
