#pragma once
// The bundled runtime baseline, the desktop program's side: the compiled-in descriptor of the six
// runtimes every installation needs is checked with this program's own rules, the runtime volume
// image must be present, and the broker, which vouches for the baseline from its verified catalog
// of that volume, is asked to install it; its answer must hold the descriptor's runtimes active and
// supported, and becomes the launch catalog. Three progress lines go to the caller's stream.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "app/engine/runtime_catalog.hpp"
#include "app/runtimes/launch_catalog.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

class RuntimeBrokerClient;
class RuntimeManagerLocation;

inline constexpr std::uint64_t kMinRuntimeVolumeBytes = 1'048'576;
inline constexpr std::uint64_t kMaxRuntimeVolumeBytes = 4'294'967'296;
inline constexpr std::size_t kMaxBaselineNameBytes = 180;

// What the baseline step works with besides the application directory.
struct BaselineContext {
  RuntimeManagerLocation& manager;
  RuntimeBrokerClient& broker;
  // The compiled-in bundled runtime set and runtime volume release, as text.
  std::string_view descriptor;
  std::string_view volume_release;
  std::filesystem::path runtime_volumes_dir;
  RuntimeRoots roots;
  std::ostream& out;
};

// The descriptor's contract, baseline name, digests, allowlisted identities and package set, in
// that order; the first failure's sentence.
Status check_bundled_runtime_set(const broker::BundledRuntimeSet& set);

// The mode word for the answer's "fastPath" ("fast-verified", "full-integrity-repair",
// "verified-image-catalog", "verified-runtime-volume"); an unknown text is refused.
Result<std::string_view> baseline_verification_mode(const json::Value& result);

// The inventory is complete, has no issues, and holds each package active and supported.
Status verify_baseline_catalog(const json::Value& inventory, const std::vector<broker::BundledRuntimePackage>& packages);

// The whole baseline step for the program in app_dir; blocking, on the caller's thread.
Result<engine::RuntimeLaunchCatalog> install_bundled_baseline(const std::filesystem::path& app_dir,
                                                              BaselineContext& context);

}  // namespace qor::app::runtimes
