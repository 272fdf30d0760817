#pragma once
// What the LoRA window tests start from: the devkit's "Ink Style.qorlora" package and a generated
// Z-Image .safetensors source, made fresh for each test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lora/safetensors_writer.hpp"
#include "platform/process.hpp"
#include "support/program_run.hpp"

namespace qor::app::webview {

inline std::filesystem::path lora_devkit_path() {
  if (const char* dir = std::getenv("QOR_BINARY_DIR")) return std::filesystem::path(dir) / "devkit/lora/qor-lora-devkit";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "devkit/lora/qor-lora-devkit";
}

inline test::ProgramRun lora_devkit(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = lora_devkit_path();
  options.args = std::move(args);
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return test::run_program(options);
}

// "Ink Style.qorlora" in work: the Z-Image family sample, packed with a new publisher key.
inline std::filesystem::path pack_ink_style(const std::filesystem::path& work) {
  const test::ProgramRun sample = lora_devkit({"sample", "zimage-turbo-512", (work / "sample").string()});
  EXPECT_EQ(sample.status, 0) << sample.err;
  const test::ProgramRun key = lora_devkit({"key", (work / "publisher.key").string()});
  EXPECT_EQ(key.status, 0) << key.err;
  const std::filesystem::path package = work / "Ink Style.qorlora";
  const test::ProgramRun pack =
      lora_devkit({"pack", (work / "sample/source").string(), (work / "sample/pack-definition.json").string(),
                   (work / "sample/LICENSE.txt").string(), (work / "publisher.key").string(), package.string()});
  EXPECT_EQ(pack.status, 0) << pack.err;
  return package;
}

// A generated Z-Image source at path: a real header over factor bytes that are holes.
inline testing::AssertionResult write_zimage_source(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  auto header = devkit::family_source_header("zimage-turbo-512");
  if (!header) return testing::AssertionFailure() << header.error().message;
  auto written = devkit::write_safetensors(path, *header);
  if (!written) return testing::AssertionFailure() << written.error().message;
  return testing::AssertionSuccess();
}

}  // namespace qor::app::webview
