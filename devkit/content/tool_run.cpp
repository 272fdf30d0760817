/*
 * Starts one external program as a bounded child process and hands back its exit status with both
 * captured streams. Failing to open the input, to run the program or to finish within the limit
 * becomes an error, while an unsuccessful exit status is still returned as a value, so the caller
 * has to test it.
 */
#include "content/tool_run.hpp"

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::devkit {

Result<ToolOutput> run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                            platform::Environment environment, std::chrono::seconds limit,
                            const std::filesystem::path& input) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = std::move(environment);
  // Declared outside the branch because options receives only the raw descriptor: the file has to
  // stay open until run_bounded has used it, not just to the end of the if block.
  platform::UniqueFd input_fd;
  if (!input.empty()) {
    auto parent = platform::open_parent(input);
    if (!parent) return fail("could not open " + input.string() + ": " + parent.error().message);
    auto file = platform::open_regular_at(parent->fd.get(), parent->name);
    if (!file) return fail("could not open " + input.string() + ": " + file.error().message);
    input_fd = std::move(file->fd);
    options.std_input = platform::Stdio::file(input_fd.get());
  }
  auto run = platform::run_bounded(std::move(options), limit);
  if (!run) return fail("could not run " + program.string() + ": " + run.error().message);
  if (run->timed_out) return fail(program.string() + " did not finish within " + std::to_string(limit.count()) + " seconds");
  return ToolOutput{run->status, std::move(run->output.output.bytes), std::move(run->output.error.bytes)};
}

}  // namespace qor::devkit
