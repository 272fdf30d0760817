#pragma once
// The runtime content and the runtime manager this broker build pins (the generated runtime
// content and manager pin headers), read with the broker's rules.
#include <vector>

#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"

namespace qor::broker {

// The compiled-in bundled runtime set: its six packages, or the error that stops the broker's start.
Result<std::vector<BundledRuntimePackage>> load_bundled_runtime_set();

}  // namespace qor::broker
