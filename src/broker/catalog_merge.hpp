#pragma once
// One catalog of the two runtime stores: the read-only system store, which must hold the pinned
// baseline, and the writable store, whose runtimes are added unless they reuse a baseline id.
#include <cstddef>
#include <vector>

#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/broker_message.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "core/json_value.hpp"

namespace qor::broker {

// The most runtimes a merged catalog may list.
inline constexpr std::size_t kMaxMergedRuntimes = 64;

// The merged catalog: the writable catalog with "catalogComplete" true, no "issues", a null
// "registryError", the combined "registryGeneration" (system generation in the high 32 bits,
// the writable one's low 32 bits below) and "runtimes" the system runtimes followed by the
// writable ones that do not reuse a baseline id. Each test that fails names what it found.
Result<json::Value> merge_runtime_catalogs(const json::Value& system, const json::Value& writable,
                                           const std::vector<BundledRuntimePackage>& baseline);

// Passes when the last message with a string type is a result ("runtime manager rejected the
// broker operation" otherwise).
Status check_terminal_result(const std::vector<BrokerMessage>& messages);

}  // namespace qor::broker
