/*
 * Finds the bundled engine script, picks an interpreter that runs and starts the engine as a child
 * process. locate_bundled_engine and engine_build_id yield the script path and digest that
 * spawn_engine_process takes as arguments. That function gathers what can fail (interpreter, log,
 * credential, runtime selection) before it spawns, so an early return leaves no engine running,
 * though the older logs may already have been shifted. The runtime folder is optional: it adds a
 * fallback interpreter and some variables, while the catalog's providers come first.
 */
#include "app/engine/engine_launch.hpp"

#include <cstdint>
#include <system_error>

#include "app/engine/engine_log.hpp"
#include "core/sha256.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::engine {
namespace fs = std::filesystem;

// Calling an empty std::function throws std::bad_function_call, so an unset one is turned into "no
// folder" here.
std::optional<fs::path> EngineLaunchSettings::runtime_folder() const {
  return resource_runtime_folder ? resource_runtime_folder() : std::nullopt;
}

Result<fs::path> locate_bundled_engine(const std::optional<fs::path>& runtime_folder) {
  static constexpr const char* kMissing =
      "AI Qor Studio's signed generation runtime is missing. Repair or reinstall the app.";
  if (!runtime_folder) return fail(kMissing);
  fs::path candidate = *runtime_folder / "target" / "qorvane" / "app.py";
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return fail(kMissing);
  // is_regular_file follows links, so a linked script passes the check above and its target's path
  // is returned. An error here covers a file that vanished between the two calls.
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return fail(kMissing);
  return canonical;
}

// The digest is of the file's content, so any edit of the script gives another id. The 64 digits
// are the length engine_build_id_matches insists on.
Result<std::string> engine_build_id(const fs::path& script) {
  auto digest = sha256_file(script);
  if (!digest) return fail("Could not identify the bundled generation engine: " + digest.error().message);
  return digest->hex();
}

std::optional<fs::path> existing_plain_file(const fs::path& folder, const fs::path& relative) {
  // An absolute `relative` would replace `folder` altogether under the path operator; the callers
  // here pass relative constants.
  fs::path joined = folder / relative;
  auto info = platform::stat_path(joined);
  if (!info || info->is_directory() || info->redirected() || info->size == 0) return std::nullopt;
  return joined;
}

std::optional<fs::path> probe_python_interpreter(const std::vector<fs::path>& candidates,
                                                 const platform::Environment& inherited) {
  for (const fs::path& candidate : candidates) {
    platform::SpawnOptions options;
    options.program = candidate;
    // "--version" makes Python exit at once without running a script, and "-B" with the variable
    // below keeps it from writing bytecode files.
    options.args = {"-B", "--version"};
    options.environment = inherited;
    options.environment.set("PYTHONDONTWRITEBYTECODE", "1");
    auto process = platform::Process::spawn(options);
    // A candidate that can't be spawned is passed over just like one that exits with an error, so
    // one broken runtime doesn't hide a working one after it.
    if (!process) continue;
    auto status = process->wait();
    if (status && status->success()) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> service_runtime_python(const RuntimeLaunchCatalog& catalog, const std::optional<fs::path>& runtime_folder,
                                        const platform::Environment& inherited) {
  // The order is the preference: the catalog's provider is probed before the folder's interpreter.
  // With neither, the list stays empty and the probe returns none.
  std::vector<fs::path> candidates;
  auto service = find_capability_provider(catalog, kServiceCapability);
  if (service) candidates.push_back(*service);
  if (runtime_folder) {
    if (auto fallback = existing_plain_file(*runtime_folder, kServicePython)) candidates.push_back(*fallback);
  }
  if (auto python = probe_python_interpreter(candidates, inherited)) return *python;
  // The advice depends on the catalog alone. With a provider named, it failed to run and so did
  // any fallback; without one, the user is told to install, even if a fallback was found and
  // failed.
  if (service) {
    return fail("The active AI Qor Studio service runtime could not start. Open Manage Runtimes and use Verify or "
                "Repair.");
  }
  return fail("The AI Qor Studio service runtime is not active. Open Manage Runtimes, install and activate "
              "qor-service-core version 1, then retry.");
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  // Unsigned, so the shift below brings in zeros and the loop ends. For example, -1073741819
  // becomes 0xc0000005, printed as "exit code: 0xc0000005", while 3 stays "exit code: 3". Digits
  // come out lowest first, hence the insertion at the front.
  auto code = static_cast<std::uint32_t>(status.code);
  if (code & 0x80000000u) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    for (; code != 0; code >>= 4) digits.insert(digits.begin(), kHex[code & 0xF]);
    return "exit code: 0x" + digits;
  }
  return "exit code: " + std::to_string(status.code);
}

Result<SpawnedEngine> spawn_engine_process(const RuntimeLaunchCatalog& catalog, const fs::path& script,
                                           std::string_view build_id, const EngineLaunchSettings& settings) {
  // One reading of the folder serves the interpreter choice and the engine's variables.
  std::optional<fs::path> runtime_folder = settings.runtime_folder();
  QOR_TRY(fs::path python, service_runtime_python(catalog, runtime_folder, settings.inherited));
  // Rotation must come before opening: open_backend_log truncates, so the other order would wipe
  // the previous launch's log before it was kept as "backend.log.1".
  QOR_TRY(fs::path log_path, rotate_backend_log(settings.folders));
  // Owns the descriptor whose bare number goes into the options below, so it has to live until
  // after the spawn.
  QOR_TRY(platform::UniqueFd log, open_backend_log(log_path));

  platform::SpawnOptions options;
  options.program = python;
  options.args = {"-B", script.string()};
  fs::path folder = script.parent_path();
  // A bare file name such as "app.py" has no parent path, which would leave the child without a
  // working folder.
  if (folder.empty()) return fail("The backend folder is invalid.");
  options.working_folder = folder;

  platform::Environment& environment = options.environment;
  // This assignment replaces the whole environment, so it has to precede every set() below.
  environment = settings.inherited;
  environment.set("PYTHONDONTWRITEBYTECODE", "1");
  // Without this, Python buffers output sent to a file, and the last lines before a crash could be
  // missing from the log.
  environment.set("PYTHONUNBUFFERED", "1");
  QOR_TRY(std::string token, settings.contact.session());
  environment.set("QOR_SESSION_TOKEN", token);
  options.std_input = platform::Stdio::pipe();
  options.std_output = platform::Stdio::file(log.get());
  options.std_error = platform::Stdio::file(log.get());
  // Runs before the variables below are set, so it can't overwrite them.
  prepare_engine_environment(environment, settings.paths, settings.contact.port);
  environment.set("QOR_DESKTOP_LIFETIME_PIPE", "1");
  environment.set("QOR_ENGINE_BUILD_ID", build_id);
  QOR_TRY(std::string selection, encode_runtime_selection(catalog));
  environment.set("QOR_RUNTIME_SELECTION", selection);
  if (runtime_folder) {
    environment.set("QOR_RUNTIME_ROOT", runtime_folder->string());
    std::optional<fs::path> media = find_capability_provider(catalog, kMediaCapability);
    // The folder's own media interpreter is only a fallback for a catalog that names none. It is
    // checked as a file but not probed, so a missing one doesn't stop the launch.
    if (!media) media = existing_plain_file(*runtime_folder, kMediaPython);
    if (media) environment.set("QOR_X64_PYTHON", media->string());
  }

  auto process = platform::Process::spawn(options);
  if (!process) return fail("Could not start AI Qor Studio's engine: " + process.error().message);
  SpawnedEngine spawned{{std::move(*process), {}}, std::move(python), std::move(log_path)};
  // The write end moves into the record the caller keeps. If it were closed here, the engine would
  // see end-of-file on its standard input at once.
  spawned.child.lifetime_pipe = spawned.child.process.take_stdin();
  return spawned;
}

}  // namespace qor::app::engine
