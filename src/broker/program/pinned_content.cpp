/*
 * Passes the compiled-in set to the overload that takes it as an argument.
 */
#include "broker/program/pinned_content.hpp"

#include "runtime_content/runtime_content.hpp"

namespace qor::broker {

Result<std::vector<BundledRuntimePackage>> load_bundled_runtime_set() {
  return load_bundled_runtime_set(runtime_content::kBundledRuntimeSet);
}

}  // namespace qor::broker
