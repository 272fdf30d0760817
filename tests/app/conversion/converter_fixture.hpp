#pragma once
// A resource runtime folder for converter runs: the stand-in engine (which the script locator
// needs), a Torch/media interpreter launcher, the devkit's stand-in converter under a family's
// script name beside the factor layouts it reads, or a test's own converter script; a staging
// folder; and the call and settings of a run with everything under one temporary folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/conversion/converter_run.hpp"
#include "core/sha256.hpp"
#include "lora/layouts.hpp"
#include "lora/safetensors_writer.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

inline std::filesystem::path stand_in_converter_source() {
  return stand_in_engine_source().parent_path().parent_path() / "converter/stand_in_converter.py";
}

class ConverterFixture {
 public:
  ConverterFixture() : runtime_(make_runtime_folder(tmp_)) {
    write_program(tmp_, "resources/runtime/python-arm64-torch/python.exe", kPythonLauncher);
    std::filesystem::create_directories(runtime_ / "scripts");
    std::filesystem::create_directories(staging());
  }

  const TempDir& tmp() const { return tmp_; }
  const std::filesystem::path& runtime() const { return runtime_; }
  std::filesystem::path staging() const { return tmp_ / "data/state/lora-conversion-staging"; }

  // The devkit's stand-in under the family's script name, with the layouts beside it.
  std::filesystem::path install_stand_in(const app::conversion::ConverterFamily& family) const {
    const std::filesystem::path script = runtime_ / "scripts" / family.script_name;
    std::filesystem::copy_file(stand_in_converter_source(), script, std::filesystem::copy_options::overwrite_existing);
    tmp_.write("resources/runtime/scripts/lora-factor-layouts.json", devkit::factor_layouts_json());
    return script;
  }

  // A test's own converter (Python) under the family's script name.
  std::filesystem::path install_script(const app::conversion::ConverterFamily& family, std::string_view text) const {
    return tmp_.write("resources/runtime/scripts/" + std::string(family.script_name), text);
  }

  // A source the inspection takes for the family (sparse data), and the call that converts it.
  app::conversion::ConverterCall call(const app::conversion::ConverterFamily& family, std::string_view contract_id,
                                      const std::filesystem::path& script) const {
    const std::filesystem::path source = tmp_ / "source.safetensors";
    if (!std::filesystem::exists(source)) {
      auto header = devkit::family_source_header(family.candidate_family);
      if (header) (void)devkit::write_safetensors(source, *header);
    }
    app::conversion::ConverterCall c;
    c.interpreter = runtime_ / "python-arm64-torch/python.exe";
    c.script = script;
    c.source = source;
    auto digest = sha256_file(source);
    c.source_sha256 = digest ? digest->hex() : std::string();
    c.source_bytes = std::filesystem::file_size(source);
    c.lora_id = "ember-fire";
    c.staging_folder = staging();
    c.family = family;
    c.contract_id = std::string(contract_id);
    return c;
  }

  // The engine's folders under the temporary folder; only PATH is inherited.
  app::conversion::ConverterSettings settings() const {
    app::conversion::ConverterSettings s;
    s.paths.data_root = tmp_ / "data";
    s.paths.state_root = tmp_ / "data/state";
    s.paths.storage_policy = tmp_ / "data/state/storage-policy.json";
    s.paths.runtime_deployment_root = tmp_ / "data/runtimes";
    s.paths.system_runtime_deployment_root = tmp_ / "data/rv/r/runtimes";
    s.port = 7866;
    s.inherited = platform::Environment();
    s.inherited.set("PATH", "/usr/bin:/bin");
    return s;
  }

 private:
  TempDir tmp_;
  std::filesystem::path runtime_;
};

}  // namespace qor::test
