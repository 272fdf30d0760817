#pragma once
// Runs the built qor-lora-devkit with the arguments, as a developer would.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace qor::test {

inline ProgramRun run_lora_devkit(std::vector<std::string> args) {
  const char* dir = std::getenv("QOR_BINARY_DIR");
  platform::SpawnOptions options;
  options.program = std::filesystem::path(dir ? dir : ".") / "devkit/lora/qor-lora-devkit";
  options.args = std::move(args);
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return run_program(options);
}

}  // namespace qor::test
