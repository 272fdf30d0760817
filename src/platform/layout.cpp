/*
 * Turns environment values and the program's path into one Layout, creating no folder on the way.
 * layout_from_process finds the executable and hands it to layout_for_program, which copies the
 * process environment into a map and passes both to layout_from_env. That function chooses the
 * roots, derives the other paths from them and reads nothing but its arguments, so it can be
 * called with a made-up environment.
 */
#include "platform/layout.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace qor::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLocalAppFolder = "AI Qorvane Standalone";
constexpr const char* kSocketName = "runtime-broker.v1.sock";

// An absolute path from the environment, or nothing when unset, empty or relative.
std::optional<fs::path> absolute_value(const EnvMap& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  fs::path p(it->second);
  if (!p.is_absolute()) return std::nullopt;
  // Normalising works on the text alone: "/a/../b" becomes "/b" without any link being looked up.
  return p.lexically_normal();
}

// lexically_normal keeps a trailing separator ("/a/b/" stays so); joins read better without it.
fs::path trimmed(fs::path p) {
  // A path that ends in a separator has an empty filename, so "/a/b/" becomes "/a/b"; the second
  // test leaves "/" as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path temp_dir_from(const EnvMap& env) {
  auto tmp = absolute_value(env, "TMPDIR");
  return tmp ? trimmed(*tmp) : fs::path("/tmp");
}

void fill_data_root(Layout& layout) {
  const fs::path& root = layout.data_root;
  layout.state_dir = root / "state";
  layout.media_dir = root / "media";
  layout.managed_models_dir = root / "managed-models";
  layout.managed_loras_dir = root / "managed-loras";
  layout.qnn_compiled_dir = root / "qnn-compiled";
  layout.assistant_dir = root / "assistant";
  layout.runtimes_dir = root / "runtimes";
  layout.runtime_volumes_dir = root / "runtime-volumes";
  layout.runtime_volume_dir = root / "rv";
  layout.runtime_volume_mount = layout.runtime_volume_dir / "r";
}

}  // namespace

Result<Layout> layout_from_env(const EnvMap& env, const fs::path& executable) {
  Layout layout;
  auto root_value = env.find("QORVANE_ROOT");
  layout.portable = root_value != env.end() && !root_value->second.empty();
  if (layout.portable) {
    fs::path root(root_value->second);
    // Falling back to the system layout here would send a portable run's data to /var/lib.
    if (!root.is_absolute()) return fail("QORVANE_ROOT must be an absolute path: " + root_value->second);
    root = trimmed(root.lexically_normal());
    layout.data_root = root / "data";
    layout.broker_state_root = root / "broker";
    layout.secret_protector_dir = root / "protector";
    layout.user_run_dir = root / "run";
    layout.broker_socket = layout.user_run_dir / kSocketName;
    layout.data_home = root / "local";
  } else {
    layout.data_root = "/var/lib/aiqorvane";
    layout.broker_state_root = "/var/lib/aiqorvane-broker";
    layout.secret_protector_dir = "/var/lib/aiqorvane-protector";
    layout.broker_socket = fs::path("/run/aiqorvane") / kSocketName;
    if (auto data_home = absolute_value(env, "XDG_DATA_HOME")) {
      layout.data_home = trimmed(*data_home);
    } else if (auto home = absolute_value(env, "HOME")) {
      layout.data_home = trimmed(*home) / ".local" / "share";
    } else {
      return fail("The user's home folder is unknown: neither XDG_DATA_HOME nor HOME is set.");
    }
  }
  fill_data_root(layout);
  layout.local_app_data = layout.data_home / kLocalAppFolder;
  layout.home_trash = layout.data_home / "Trash";
  // Must come after local_app_data is set, which the fallback builds on; a portable layout already
  // has its user_run_dir under the root.
  if (!layout.portable) {
    auto runtime_dir = absolute_value(env, "XDG_RUNTIME_DIR");
    layout.user_run_dir = runtime_dir ? trimmed(*runtime_dir) / "aiqorvane" : layout.local_app_data / "run";
  }
  if (executable.is_absolute() && executable.has_filename()) {
    // For /opt/q/bin/app the program's folder is /opt/q/bin, which gives /opt/q/share/qorvane.
    layout.resource_dir = resource_dir_beside(executable.lexically_normal().parent_path());
  }
  layout.temp_dir = temp_dir_from(env);
  return layout;
}

fs::path resource_dir_beside(const fs::path& app_dir) { return app_dir.parent_path() / "share" / "qorvane"; }

Result<fs::path> running_program_file() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

Result<Layout> layout_for_program(const fs::path& executable) {
  EnvMap env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so a value may hold more of them; emplace keeps the first of
    // two entries with the same name.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  if (env.find("HOME") == env.end()) {
    // sysconf gives -1 when it has no size to suggest, hence the fixed size instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry gives 0 with found left null, so both are checked. pw_dir points
    // into buffer and is copied into the map while buffer still lives.
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      env.emplace("HOME", found->pw_dir);
    }
  }
  return layout_from_env(env, executable);
}

Result<Layout> layout_from_process() {
  auto exe = running_program_file();
  // A failed read is not passed on: the empty path only leaves resource_dir unset.
  return layout_for_program(exe ? *exe : fs::path());
}

}  // namespace qor::platform
