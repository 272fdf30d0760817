#pragma once
// What the LoRA window tests start from: the devkit's "Ink Style.qorlora" package and a generated
// Z-Image .safetensors source, made fresh for each test.
#include <gtest/gtest.h>

#include <filesystem>

#include "devkit/lora_devkit_run.hpp"
#include "lora/safetensors_writer.hpp"

namespace qor::app::webview {

// "Ink Style.qorlora" in work: the Z-Image family sample, packed with a new publisher key.
inline std::filesystem::path pack_ink_style(const std::filesystem::path& work) {
  const test::ProgramRun sample = test::run_lora_devkit({"sample", "zimage-turbo-512", (work / "sample").string()});
  EXPECT_EQ(sample.status, 0) << sample.err;
  const test::ProgramRun key = test::run_lora_devkit({"key", (work / "publisher.key").string()});
  EXPECT_EQ(key.status, 0) << key.err;
  const std::filesystem::path package = work / "Ink Style.qorlora";
  const test::ProgramRun pack =
      test::run_lora_devkit({"pack", (work / "sample/source").string(), (work / "sample/pack-definition.json").string(),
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
