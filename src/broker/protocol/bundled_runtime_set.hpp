#pragma once
// The bundled runtime set: the compiled-in descriptor that pins the six runtimes the runtime
// volume carries (ids, versions, signed-manifest digests) and the baseline archive they came
// from. The broker and the desktop program read the same text with these rules.
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_error.hpp"
#include "core/json_value.hpp"

namespace qor::broker {

inline constexpr std::string_view kBundledRuntimeSetFormat = "qor-bundled-runtime-baseline";

struct BundledRuntimePackage {
  std::string runtime_id;
  std::string runtime_version;
  std::string manifest_sha256;
};

// Reads and checks the descriptor: a reader failure is a JSON error; a wrong format, version,
// package count or archive digest, an unsafe archive name, or packages that are not exactly the
// required ids with versions and digests, a broker error. Returns the packages in descriptor order.
BrokerResult<std::vector<BundledRuntimePackage>> load_bundled_runtime_set(std::string_view descriptor);

// True when the catalog is complete, has no issues, and holds every package (same id, version and
// manifest digest) active and supported; other runtimes may stand beside them.
bool catalog_holds_bundled_set(const std::vector<BundledRuntimePackage>& packages, const json::Value& catalog);

}  // namespace qor::broker
