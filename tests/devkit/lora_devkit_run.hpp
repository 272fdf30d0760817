#pragma once
// Runs the built qor-lora-devkit with the arguments, as a developer would.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace qor::test {

// The build folder: CTest names it; a test run by hand finds it above its own program.
inline std::filesystem::path lora_devkit_build_dir() {
  if (const char* dir = std::getenv("QOR_BINARY_DIR")) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline ProgramRun run_lora_devkit(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = lora_devkit_build_dir() / "devkit/lora/qor-lora-devkit";
  options.args = std::move(args);
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  return run_program(options);
}

}  // namespace qor::test
