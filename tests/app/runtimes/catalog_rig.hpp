#pragma once
// A data root with both runtime roots, and runtime catalogs whose active runtimes have their
// allowlisted entry-point files on disk: what a broker's list or baseline inventory names.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtimes/launch_catalog.hpp"
#include "core/json_value.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::runtimes {

namespace fs = std::filesystem;

inline const std::string kManifestA(64, 'a');
inline const std::string kManifestB(64, 'b');

inline void write_entry_point(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!";
}

// A data root with both runtime roots and the entry-point files the runtimes below name.
struct CatalogRig {
  test::TempDir tmp;
  RuntimeRoots roots{tmp / "data/runtimes", tmp / "data/rv/r/runtimes"};

  // An active runtime deployed below root (the store by default) with its entry point on disk.
  json::Object runtime(std::string_view id, std::string_view version, std::string_view manifest,
                       std::vector<std::pair<std::string, std::string>> provides, bool volume = false) {
    auto entry = runtime_allowlist_entry(id, version);
    const fs::path deployment = (volume ? roots.volume : roots.store) / std::string(id) / std::string(manifest);
    if (entry) write_entry_point(deployment / std::string(entry->path));
    json::Object out;
    out.push_back("active", true);
    out.push_back("supported", true);
    out.push_back("runtimeId", id);
    out.push_back("runtimeVersion", version);
    out.push_back("manifestSha256", manifest);
    out.push_back("deploymentPath", deployment.string());
    json::Object point;
    if (entry) {
      point.push_back("id", entry->id);
      point.push_back("kind", entry->kind);
      point.push_back("path", entry->path);
      point.push_back("environment", entry->environment);
    }
    out.push_back("entryPoints", json::Array{json::Value(std::move(point))});
    json::Array capabilities;
    for (auto& [cap, cap_version] : provides) {
      json::Object c;
      c.push_back("id", cap);
      c.push_back("version", cap_version);
      capabilities.push_back(json::Value(std::move(c)));
    }
    out.push_back("provides", std::move(capabilities));
    return out;
  }
  json::Object service() { return runtime("qor-service-windows-arm64", "1.0.0", kManifestA, {{"qor-service-core", "1"}}); }

  static json::Value list(json::Array runtimes, json::Value generation = json::Value(7)) {
    json::Object out;
    out.push_back("catalogComplete", true);
    out.push_back("registryGeneration", std::move(generation));
    out.push_back("runtimes", std::move(runtimes));
    return json::Value(std::move(out));
  }

  std::string refusal(const json::Value& result) {
    auto catalog = parse_launch_catalog(result, roots);
    return catalog ? "accepted" : catalog.error().message;
  }
};

}  // namespace qor::app::runtimes
