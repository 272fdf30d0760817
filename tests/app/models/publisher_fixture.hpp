#pragma once
// The model package publisher as the tests run it: a resource runtime folder holding the stand-in
// engine, a launcher for the system Python and the devkit's stand-in publisher script, and an
// intake text for a package of any id and runtime.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/models/hardlink_check.hpp"
#include "formats/model_package_fixture.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

inline std::filesystem::path stand_in_publisher_source() {
  return stand_in_engine_source().parent_path().parent_path() / "runtime/scripts/install-model-package.py";
}

// Hardlink-check settings whose runtime folder (under tmp) holds the stand-in publisher, or the
// given script text in its place.
inline app::models::HardlinkCheckSettings publisher_check_settings(const TempDir& tmp,
                                                                   std::optional<std::string> script = std::nullopt) {
  const std::filesystem::path runtime = make_runtime_folder(tmp);
  std::filesystem::create_directories(runtime / "scripts");
  const std::filesystem::path target = runtime / "scripts/install-model-package.py";
  if (script) {
    tmp.write(std::filesystem::relative(target, tmp.path()).string(), *script);
  } else {
    std::filesystem::copy_file(stand_in_publisher_source(), target, std::filesystem::copy_options::overwrite_existing);
  }
  app::models::HardlinkCheckSettings settings;
  settings.runtime_folder = [runtime] { return std::optional(runtime); };
  settings.paths.data_root = tmp / "root/data";
  settings.paths.state_root = tmp / "root/data/state";
  return settings;
}

// The fixture package's intake for another package id and runtime.
inline std::string intake_for(const std::string& package_id, const std::string& runtime_id) {
  std::string text = kFixtureIntake;
  auto replace = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
  replace(R"("id":"fixture-model")", R"("id":")" + package_id + "\"");
  replace(R"("runtimeId":"qor-sdxl-snapdragon")", R"("runtimeId":")" + runtime_id + "\"");
  return text;
}

}  // namespace qor::test
