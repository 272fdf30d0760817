#pragma once
// Every fixed location of the programs, as one value. System installs use the usual Linux places;
// with QORVANE_ROOT set everything lives under that folder (portable runs and every test).
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace qor::platform {

using EnvMap = std::map<std::string, std::string>;

struct Layout {
  bool portable = false;

  // The data root and its folders.
  std::filesystem::path data_root;
  std::filesystem::path state_dir;            // "state"
  std::filesystem::path media_dir;            // "media"
  std::filesystem::path managed_models_dir;   // "managed-models"
  std::filesystem::path managed_loras_dir;    // "managed-loras"
  std::filesystem::path qnn_compiled_dir;     // "qnn-compiled"
  std::filesystem::path assistant_dir;        // "assistant"
  std::filesystem::path runtimes_dir;         // "runtimes"
  std::filesystem::path runtime_volumes_dir;  // "runtime-volumes"
  std::filesystem::path runtime_volume_dir;   // "rv": where the runtime volume is mounted
  std::filesystem::path runtime_volume_mount; // "rv/r": the system store in it

  // The broker's state and the socket it serves.
  std::filesystem::path broker_state_root;
  std::filesystem::path broker_socket;
  // The key-encryption key of the secret protector: kept apart from the state whose secrets it
  // protects, so a copy of that state alone reveals none of them.
  std::filesystem::path secret_protector_dir;

  // The user's data home (XDG_DATA_HOME), the app's local data in it, and the user's Trash.
  std::filesystem::path data_home;
  std::filesystem::path local_app_data;  // "AI Qorvane Standalone"
  std::filesystem::path home_trash;      // "Trash"

  // Per-user sockets and lock files.
  std::filesystem::path user_run_dir;

  // The installed app's resources; unknown when the program's own path is.
  std::optional<std::filesystem::path> resource_dir;

  std::filesystem::path temp_dir;
};

// Builds the layout from environment values (QORVANE_ROOT, HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR, TMPDIR) and the running program's path (may be empty). Relative or empty
// values are treated as unset, except a relative QORVANE_ROOT, which is an error; a system layout
// without HOME or XDG_DATA_HOME is an error too.
Result<Layout> layout_from_env(const EnvMap& env, const std::filesystem::path& executable);

// The installed app's resource folder for the folder that holds its program: "<app dir>/../share/qorvane".
std::filesystem::path resource_dir_beside(const std::filesystem::path& app_dir);

// The running program's file (/proc/self/exe); the system's text when it cannot be read.
Result<std::filesystem::path> running_program_file();

// layout_from_env over this process's environment and the given program file; HOME falls back to
// the password database.
Result<Layout> layout_for_program(const std::filesystem::path& executable);

// layout_for_program with /proc/self/exe (empty when it cannot be read).
Result<Layout> layout_from_process();

}  // namespace qor::platform
