#include "content/tool_run.hpp"

#include "platform/files.hpp"
#include "platform/process_io.hpp"

namespace qor::devkit {

Result<ToolOutput> run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                            platform::Environment environment, std::string_view input) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = std::move(environment);
  options.std_input = platform::Stdio::pipe();
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::pipe();
  auto child = platform::Process::spawn(options);
  if (!child) return fail("could not start " + program.string() + ": " + child.error().message());
  {
    // Small inputs only: written whole before the output is read.
    platform::UniqueFd stdin_pipe = child->take_stdin();
    if (auto written = platform::write_all(stdin_pipe.get(), input); !written) {
      return fail("could not write to " + program.string() + ": " + written.error().message());
    }
  }
  auto captured = platform::capture_output(child->take_stdout(), child->take_stderr(), {});
  auto status = child->wait();
  if (!captured) return fail("could not read the output of " + program.string() + ": " + captured.error().message());
  if (!status) return fail("could not wait for " + program.string() + ": " + status.error().message());
  return ToolOutput{*status, std::move(captured->output.bytes), std::move(captured->error.bytes)};
}

}  // namespace qor::devkit
