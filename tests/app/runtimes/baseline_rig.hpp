#pragma once
// What the bundled-baseline step meets in a portable root: the program's folder with the runtime
// manager in the resource folder beside it, the runtime volume image where the development release
// puts it, a descriptor of the six bundled runtimes, a stand-in broker on the root's socket, and
// the inventory a broker answers with (the six runtimes active, their entry points on disk).
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtimes/broker_client.hpp"
#include "broker/protocol/bundled_runtime_set.hpp"
#include "broker/protocol/runtime_volume_release.hpp"
#include "catalog_rig.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "fake_broker.hpp"
#include "platform/layout.hpp"
#include "runtime_content/runtime_content.hpp"

namespace qor::app::runtimes {

// The six bundled runtimes with versions the allowlist accepts and made-up manifest digests.
inline std::vector<broker::BundledRuntimePackage> bundled_packages() {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"qor-service-windows-arm64", "1.0.0"},     {"qor-qnn247-windows-arm64", "1.0.0"},
      {"qor-qnn248-windows-arm64", "1.0.1"},      {"qor-qnn249-windows-arm64", "1.0.4"},
      {"qor-torch-media-windows-arm64", "1.0.5"}, {"qor-mediafoundation-windows-arm64", "1.0.0"}};
  std::vector<broker::BundledRuntimePackage> out;
  char digit = '1';
  for (const auto& [id, version] : rows) out.push_back({std::string(id), std::string(version), std::string(64, digit++)});
  return out;
}

inline broker::BundledRuntimeSet bundled_set() {
  return {"qor-bundled-runtime-baseline", 1, "qor-windows-arm64-baseline-10.qorbaseline", std::string(64, 'e'),
          bundled_packages()};
}

// The descriptor's text, pretty-printed as the build compiles it in.
inline std::string descriptor_text(const broker::BundledRuntimeSet& set) {
  json::Writer w(json::Style::pretty);
  w.begin_object().key("format").string(set.format).key("formatVersion").u64(set.format_version);
  w.key("file").string(set.file).key("archiveSha256").string(set.archive_sha256).key("packages").begin_array();
  for (const auto& p : set.packages) {
    w.begin_object().key("runtimeId").string(p.runtime_id).key("runtimeVersion").string(p.runtime_version);
    w.key("manifestSha256").string(p.manifest_sha256).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take() + "\n";
}

struct BaselineRig {
  CatalogRig catalog;
  const test::TempDir& tmp = catalog.tmp;
  fs::path program = tmp / "app/bin/qorvane";
  std::string manager_sha256;
  platform::Layout layout;
  fs::path image;
  std::ostringstream out;
  std::string descriptor = descriptor_text(bundled_set());
  std::string_view release = runtime_content::kRuntimeVolumeRelease;

  BaselineRig() {
    const std::string manager = "#!/bin/sh\n# the runtime manager\n";
    tmp.write("app/share/qorvane/runtime-manager/qorruntime-manager", manager);
    manager_sha256 = digest_to_hex(sha256_bytes(manager));
    auto made = platform::layout_from_env({{"QORVANE_ROOT", tmp.path().native()}}, program);
    EXPECT_TRUE(made);
    layout = *made;
    auto path = broker::bundled_runtime_image_path(release, layout.runtime_volumes_dir);
    EXPECT_TRUE(path);
    image = *path;
    set_image_size(kImageBytes);
  }

  static constexpr std::uint64_t kImageBytes = 1'048'576;

  void set_image_size(std::uint64_t bytes) const {
    fs::create_directories(image.parent_path());
    tmp.write(fs::relative(image, tmp.path()).native(), "");
    fs::resize_file(image, bytes);
  }

  BrokerEndpoint endpoint() const {
    BrokerEndpoint e;
    e.socket = layout.broker_socket;
    e.policy.client_uid = ::geteuid();
    e.connect_window = std::chrono::milliseconds(300);
    return e;
  }

  // The inventory a broker vouches with: the six runtimes active and supported.
  json::Value inventory() {
    json::Array runtimes;
    for (const auto& p : bundled_packages()) {
      const bool service = p.runtime_id == "qor-service-windows-arm64";
      const std::string capability = service ? "qor-service-core" : p.runtime_id;
      runtimes.push_back(json::Value(catalog.runtime(p.runtime_id, p.runtime_version, p.manifest_sha256,
                                                     {{capability, "1"}}, true)));
    }
    json::Value list = CatalogRig::list(std::move(runtimes));
    list.if_object()->push_back("issues", json::Array{});
    return list;
  }

  // The broker's terminal result for the baseline request.
  std::string answer(std::optional<std::string> fast_path = "verifiedCheckpoint", bool with_inventory = true) {
    json::Object result;
    result.push_back("installations", json::Array{});
    result.push_back("activationDisposition", "unchanged");
    result.push_back("generation", 7);
    result.push_back("selectionCount", 6);
    result.push_back("catalogIssues", json::Array{});
    if (with_inventory) result.push_back("inventory", inventory());
    if (fast_path) result.push_back("fastPath", *fast_path);
    return json::to_compact(json::Value(std::move(result)));
  }

  // The lines written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out_lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) out_lines.push_back(line);
    return out_lines;
  }
};

}  // namespace qor::app::runtimes
