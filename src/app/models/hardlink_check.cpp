/*
 * Locates a Python helper script, builds the call that runs it, and turns the outcome of a
 * "--check" run into a status. The check asks for the call, and the call asks for the script.
 * Building a call starts no process, so a caller can run one with another mode and its own output
 * limit.
 */
#include "app/models/hardlink_check.hpp"

#include <string>

#include "app/engine/engine_launch.hpp"
#include "core/text.hpp"
#include "platform/files/file_info.hpp"
#include "platform/process/bounded_run.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;

// Decoding comes first, so diagnostics that are not valid UTF-8 still give text to show.
std::string trimmed(const std::string& bytes) { return std::string(trim_unicode_white_space(lossy_utf8(bytes))); }

}  // namespace

Result<fs::path> model_package_publisher_script(const std::optional<fs::path>& runtime_folder) {
  QOR_TRY(fs::path engine_script, engine::locate_bundled_engine(runtime_folder));
  fs::path root = engine_script;
  for (int up = 0; up < 3; ++up) {
    // Tested before each step because the parent of "/" is "/" itself, so too short a path would
    // stop at the top unnoticed. From /r/target/qorvane/app.py the steps give /r/target/qorvane,
    // /r/target and /r.
    if (!root.has_relative_path()) return fail("The model package publisher root could not be resolved.");
    root = root.parent_path();
  }
  fs::path script = root / "scripts" / "install-model-package.py";
  auto info = platform::stat_path(script);
  if (!info || !info->is_regular()) return fail("The atomic model package publisher is not installed.");
  return script;
}

Result<platform::SpawnOptions> model_package_publisher_call(std::string_view mode, const fs::path& folder,
                                                             const HardlinkCheckSettings& settings) {
  // An unset function counts as no folder; calling it would throw.
  const std::optional<fs::path> runtime_folder = settings.runtime_folder ? settings.runtime_folder() : std::nullopt;
  QOR_TRY(fs::path script, model_package_publisher_script(runtime_folder));
  engine::RuntimeLaunchCatalog catalog;
  if (settings.catalog) {
    QOR_TRY(catalog, settings.catalog->load_runtime_launch_catalog());
  }
  // The publisher is a Python helper like the engine: it gets the engine's cleaned environment,
  // never variables that would load code from outside the signed runtime.
  platform::Environment environment = settings.inherited;
  engine::prepare_engine_environment(environment, settings.paths, settings.port);
  // Set after the cleaning, so that step cannot drop it. "-B" covers this interpreter alone, while
  // the variable also reaches Python processes it starts.
  environment.set("PYTHONDONTWRITEBYTECODE", "1");
  QOR_TRY(fs::path python, engine::service_runtime_python(catalog, runtime_folder, environment));

  platform::SpawnOptions options;
  options.program = python;
  options.args = {"-B", script.string(), std::string(mode), folder.string()};
  options.environment = std::move(environment);
  options.std_input = platform::Stdio::null();
  return options;
}

Status check_package_hardlinks(const fs::path& folder, const HardlinkCheckSettings& settings) {
  QOR_TRY(platform::SpawnOptions options, model_package_publisher_call("--check", folder, settings));
  auto run = platform::run_bounded(std::move(options), settings.deadline);
  if (!run) return fail("Could not verify package hardlinks: " + run.error().message);
  if (run->timed_out) return fail("Could not verify package hardlinks: the publisher did not finish in time.");
  if (run->status.success()) return {};
  std::string text = trimmed(run->output.error.bytes);
  // Trimming comes before the test, so error output made of blank lines alone gives way to
  // standard output.
  if (text.empty()) text = trimmed(run->output.output.bytes);
  if (text.empty()) text = "The package hardlink check failed (" + engine::exit_status_text(run->status) + ").";
  return fail(std::move(text));
}

}  // namespace qor::app::models
