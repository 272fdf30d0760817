#pragma once
// Manifests the compiled-in allowlist accepts, built from its own entries.
#include <string_view>

#include "formats/manifest_fixture.hpp"
#include "manager/allowlist.hpp"

namespace qor::manager {

// A manifest that matches the entry of runtime_id@version in every field; the golden manifest
// under that identity when the allowlist has no such entry.
inline formats::RuntimeManifest matching(std::string_view runtime_id, std::string_view version) {
  formats::RuntimeManifest m = test::golden_manifest();
  m.runtime_id = runtime_id;
  m.runtime_version = version;
  const AllowlistEntry* entry = find_allowlist_entry(runtime_id, version);
  if (!entry) return m;
  m.target = {"windows", "arm64", std::string(entry->accelerator), {"snapdragon-x2"}};
  m.python_abi = entry->python_abi;
  const AllowedEntryPoint& e = entry->entry_point;
  m.entry_points = {{std::string(e.id), std::string(e.kind), std::string(e.path), std::string(e.environment)}};
  m.provides.clear();
  m.dependencies.clear();
  for (const auto& c : entry->provides) m.provides.push_back({std::string(c.id), std::string(c.version)});
  for (const auto& c : entry->dependencies) m.dependencies.push_back({std::string(c.id), std::string(c.version)});
  return m;
}

}  // namespace qor::manager
