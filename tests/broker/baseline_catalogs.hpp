#pragma once
// The pinned baseline of the broker's tests: a descriptor text written as the compiled-in one is
// (six packages with digests of fixed characters), and catalogs that hold it.
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/bundled_runtime_set.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace qor::test {

struct Package {
  std::string id;
  std::string version;
  std::string digest;
};

// The descriptor's fields, written as the compiled-in text is: two-space indentation, members in
// their order, a line feed at the end.
struct Descriptor {
  std::string format = "qor-bundled-runtime-baseline";
  std::string format_version = "1";  // JSON text
  std::string file = "qor-windows-arm64-baseline-10.qorbaseline";
  std::string archive = std::string(64, 'a');
  std::vector<Package> packages = {
      {"qor-service-windows-arm64", "1.0.0", std::string(64, '1')},
      {"qor-qnn247-windows-arm64", "1.0.0", std::string(64, '2')},
      {"qor-qnn248-windows-arm64", "1.0.1", std::string(64, '3')},
      {"qor-qnn249-windows-arm64", "1.0.4", std::string(64, '4')},
      {"qor-torch-media-windows-arm64", "1.0.5", std::string(64, '5')},
      {"qor-mediafoundation-windows-arm64", "1.0.0", std::string(64, 'f')},
  };
  std::string extra_member;          // appended to the top object, e.g. ,\n  "x": 1
  std::string extra_package_member;  // appended to the first package

  std::string text() const {
    std::string out = "{\n  \"format\": " + quoted(format) + ",\n  \"formatVersion\": " + format_version +
                      ",\n  \"file\": " + quoted(file) + ",\n  \"archiveSha256\": " + quoted(archive) +
                      ",\n  \"packages\": [";
    for (std::size_t i = 0; i < packages.size(); ++i) {
      const Package& p = packages[i];
      out += std::string(i ? "," : "") + "\n    {\n      \"runtimeId\": " + quoted(p.id) +
             ",\n      \"runtimeVersion\": " + quoted(p.version) + ",\n      \"manifestSha256\": " + quoted(p.digest) +
             (i == 0 ? extra_package_member : "") + "\n    }";
    }
    return out + "\n  ]" + extra_member + "\n}\n";
  }

  static std::string quoted(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
  }
};

// The descriptor's six packages.
inline std::vector<broker::BundledRuntimePackage> pinned() { return *broker::load_bundled_runtime_set(Descriptor().text()); }

inline json::Value runtime_entry(const broker::BundledRuntimePackage& p) {
  json::Object entry;
  entry.push_back("runtimeId", p.runtime_id);
  entry.push_back("runtimeVersion", p.runtime_version);
  entry.push_back("manifestSha256", p.manifest_sha256);
  entry.push_back("active", true);
  entry.push_back("supported", true);
  return entry;
}

// A verified catalog holding the six pinned runtimes.
inline json::Object full_catalog() {
  json::Array runtimes;
  for (const auto& p : pinned()) runtimes.push_back(runtime_entry(p));
  json::Object catalog;
  catalog.push_back("catalogComplete", true);
  catalog.push_back("issues", json::Array{});
  catalog.push_back("runtimes", std::move(runtimes));
  catalog.push_back("registryGeneration", 4);
  return catalog;
}

}  // namespace qor::test
