#pragma once
// The bundled runtime set: the compiled-in descriptor that pins the six runtimes the runtime
// volume carries (ids, versions, signed-manifest digests) and the baseline archive they came
// from. The broker and the desktop program read the same text with these rules.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/broker_error.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kBundledRuntimeSetFormat = "qor-bundled-runtime-baseline";

inline constexpr std::size_t kBundledPackageCount = 6;

// The runtimes the baseline must consist of, whatever a descriptor says.
inline constexpr std::array<std::string_view, kBundledPackageCount> kBundledRuntimeIds = {
    "qor-service-windows-arm64", "qor-torch-media-windows-arm64", "qor-qnn247-windows-arm64",
    "qor-qnn248-windows-arm64",  "qor-qnn249-windows-arm64",      "qor-mediafoundation-windows-arm64"};

struct BundledRuntimePackage {
  std::string runtime_id;
  std::string runtime_version;
  std::string manifest_sha256;
};

struct BundledRuntimeSet {
  std::string format;
  std::uint64_t format_version = 0;
  std::string file;
  std::string archive_sha256;
  std::vector<BundledRuntimePackage> packages;
};

// Reads the descriptor strictly: every member required, none unknown or repeated, at any level,
// and nothing but white space after the object. The failure is the JSON reader's text. Callers
// judge the contract with their own texts.
Result<BundledRuntimeSet> parse_bundled_runtime_set(std::string_view descriptor);

// Reads and checks the descriptor: a reader failure is a JSON error; a wrong format, version,
// package count or archive digest, an unsafe archive name, or packages that are not exactly the
// required ids with versions and digests, a broker error. Returns the packages in descriptor order.
Result<std::vector<BundledRuntimePackage>> load_bundled_runtime_set(std::string_view descriptor);

// True when the catalog is complete, has no issues, and holds every package (same id, version and
// manifest digest) active and supported; other runtimes may stand beside them.
bool catalog_holds_bundled_set(const std::vector<BundledRuntimePackage>& packages, const json::Value& catalog);

}  // namespace qor::broker
