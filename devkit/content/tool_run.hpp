#pragma once
// One run of a build tool (the runtime manager, mke2fs): started without a shell, fed its input,
// both output streams read to their end, then waited for.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/process_env.hpp"

namespace qor::devkit {

struct ToolOutput {
  platform::ExitStatus status;
  std::string output;
  std::string error;
};

Result<ToolOutput> run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                            platform::Environment environment, std::string_view input = {});

}  // namespace qor::devkit
