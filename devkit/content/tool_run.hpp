#pragma once
// One run of a build tool (the runtime manager, mke2fs) through the platform's bounded run: its
// own process group, a deadline, both output streams captured, the whole group gone at its end.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process/bounded_run.hpp"

namespace qor::devkit {

struct ToolOutput {
  platform::ExitStatus status;
  std::string output;
  std::string error;
};

// input, when given, is the file the tool reads as its standard input.
Result<ToolOutput> run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                            platform::Environment environment, std::chrono::seconds limit,
                            const std::filesystem::path& input = {});

}  // namespace qor::devkit
