#pragma once
// The answer to installBundledBaseline: the baseline already lives, active, on the read-only
// runtime volume, so nothing is installed. The verified catalog is checked against the pinned
// set and sent back in the form of a baseline install result.
#include <string_view>
#include <vector>

#include "broker/protocol/broker_error.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "broker/protocol/byte_stream.hpp"
#include "core/json_value.hpp"

namespace qor::broker {

// The "result" member of the last result message that has one; nullptr when none does.
const json::Value* find_result_payload(const std::vector<json::Value>& catalog_messages);

// The baseline install result for catalog, verified the way fast_path says ("verifiedCheckpoint",
// "verifiedImageCatalog" or "verifiedRuntimeVolume").
json::Value bundled_baseline_result(const std::vector<BundledRuntimePackage>& packages, const json::Value& catalog,
                                    std::string_view fast_path);

// Checks the catalog of catalog_messages against the pinned packages and sends the one result
// message under request_id. A refused catalog sends nothing.
Status install_bundled_baseline_fast_path(const std::vector<BundledRuntimePackage>& packages,
                                          std::string_view request_id,
                                          const std::vector<json::Value>& catalog_messages,
                                          std::string_view fast_path, ByteStream& client);

}  // namespace qor::broker
