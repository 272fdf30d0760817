// Loading the persistent-state contract: repair of an interrupted move, first start and the move
// of an earlier contract. Every write goes to a fresh file that is flushed before a rename puts
// it in place, so a crash at any step leaves a state the next start can finish or undo.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/state/app_data.hpp"
#include "app/state/persistent_state.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::state {
namespace {

namespace fs = std::filesystem;

struct StatePaths {
  fs::path folder;
  fs::path contract;
  fs::path staging;
  fs::path backup;

  explicit StatePaths(const fs::path& state_dir)
      : folder(state_dir),
        contract(state_dir / kPersistentStateFileName),
        staging(contract.native() + std::string(kMigrationStagingSuffix)),
        backup(contract.native() + std::string(kMigrationBackupSuffix)) {}
};

// The first start's temporary: the contract's name with "json" replaced by "tmp-" and our pid.
std::string first_start_temp_name() {
  std::string name(kPersistentStateFileName);
  name.resize(name.size() - std::string_view("json").size());
  return name + "tmp-" + std::to_string(::getpid());
}

// Flushing a folder after a rename makes the new name durable; the rename itself has already
// decided the outcome, so a failed flush changes nothing the next start could not handle.
void flush_folder(int dir) { (void)platform::sync_fd(dir); }

void remove_quietly(int dir, std::string_view name) { (void)platform::remove_file_at(dir, name); }

Status rename_in(const fs::path& folder, const fs::path& from, const fs::path& to) {
  QOR_TRY(platform::UniqueFd dir, platform::open_dir(folder));
  QOR_CHECK(platform::rename_at(dir.get(), from.filename().native(), dir.get(), to.filename().native()));
  flush_folder(dir.get());
  return {};
}

bool is_current(const PersistentStateContract& contract) { return validate_persistent_state(contract).has_value(); }

// Finishes or undoes a move that a crash interrupted.
Status repair_interrupted_migration(const StatePaths& p) {
  if (path_present(p.contract)) {
    QOR_TRY(PersistentStateContract contract, read_persistent_state_file(p.contract));
    if (is_current(contract)) {
      QOR_CHECK(remove_migration_file(p.staging, kMigrationStagingLabel));
      return remove_migration_file(p.backup, kMigrationBackupLabel);
    }
    if (!is_migratable_contract(contract)) return {};  // the normal road refuses it
    if (!path_present(p.backup)) return remove_migration_file(p.staging, kMigrationStagingLabel);
    QOR_TRY(PersistentStateContract backup, read_persistent_state_file(p.backup));
    if (backup != contract) {
      return fail("Persistent application state has an ambiguous interrupted migration; no saved data was changed.");
    }
    QOR_CHECK(remove_migration_file(p.backup, kMigrationBackupLabel));
    return remove_migration_file(p.staging, kMigrationStagingLabel);
  }

  if (path_present(p.staging)) {
    auto staged = read_persistent_state_file(p.staging);
    if (staged && is_current(*staged)) {
      auto renamed = rename_in(p.folder, p.staging, p.contract);
      if (!renamed) return fail("Could not finish persistent application state migration: " + renamed.error().message);
      return remove_migration_file(p.backup, kMigrationBackupLabel);
    }
    if (!path_present(p.backup)) {
      return fail("Persistent application state has an incomplete migration without a recoverable contract.");
    }
    QOR_CHECK(remove_migration_file(p.staging, kMigrationStagingLabel));
  }

  if (!path_present(p.backup)) return {};
  QOR_TRY(PersistentStateContract backup, read_persistent_state_file(p.backup));
  if (!is_migratable_contract(backup) && !is_current(backup)) {
    return fail("The persistent-state migration backup is invalid.");
  }
  auto renamed = rename_in(p.folder, p.backup, p.contract);
  if (!renamed) return fail("Could not recover persistent application state migration: " + renamed.error().message);
  return {};
}

// Moves an earlier contract to the current one: staging file, contract to backup, staging file
// to contract, backup removed.
Result<PersistentStateContract> migrate_contract(const StatePaths& p, std::string_view version) {
  PersistentStateContract next = current_persistent_state(version);
  if (path_present(p.staging) || path_present(p.backup)) {
    return fail(
        "Persistent application state has an unfinished migration. Restart AI Qor Studio; no saved data was "
        "changed.");
  }
  const std::string text = encode_persistent_state(next);
  const std::string contract = p.contract.filename().native();
  const std::string staging = p.staging.filename().native();
  const std::string backup = p.backup.filename().native();

  auto dir = platform::open_dir(p.folder);
  if (!dir) return fail("Could not stage persistent application state migration: " + dir.error().message);
  const int d = dir->get();
  {
    auto file = platform::create_new_at(d, staging, 0644);
    if (!file) return fail("Could not stage persistent application state migration: " + file.error().message);
    Status written = platform::write_all(file->get(), text);
    if (written) written = platform::sync_fd(file->get());
    if (!written) {
      file->reset();
      remove_quietly(d, staging);
      return fail("Could not persist persistent application state migration: " + written.error().message);
    }
  }
  if (auto kept = platform::rename_at(d, contract, d, backup); !kept) {
    remove_quietly(d, staging);
    return fail("Could not preserve the previous persistent application state: " + kept.error().message);
  }
  if (auto published = platform::rename_at(d, staging, d, contract); !published) {
    auto restored = platform::rename_at(d, backup, d, contract);
    remove_quietly(d, staging);
    flush_folder(d);
    if (restored) {
      return fail("Could not publish persistent application state migration: " + published.error().message);
    }
    return fail("Could not publish persistent application state migration (" + published.error().message +
                ") or restore its backup (" + restored.error().message +
                "). Restart AI Qor Studio before continuing.");
  }
  flush_folder(d);
  if (auto removed = platform::remove_file_at(d, backup); !removed) {
    return fail("Persistent application state migrated, but its backup could not be removed: " +
                removed.error().message);
  }
  flush_folder(d);
  return next;
}

// The normal road with a contract in place: accept the current one, move an earlier one.
Result<PersistentStateContract> settle_contract(const StatePaths& p, std::string_view version) {
  QOR_TRY(PersistentStateContract contract, read_persistent_state_file(p.contract));
  if (is_migratable_contract(contract)) return migrate_contract(p, version);
  QOR_CHECK(validate_persistent_state(contract));
  return contract;
}

// A temporary of our own name can only be a leftover of an earlier process that had our pid (a
// container restarts with the same one): a plain file of exactly that name is removed so that it
// cannot block every later start. Anything else of that name is left for the exclusive create
// to refuse.
void clear_leftover_temp(int dir, const std::string& name) {
  auto info = platform::stat_at(dir, name);
  if (info && info->is_regular() && !info->redirected()) remove_quietly(dir, name);
}

Status write_first_contract(const StatePaths& p, const PersistentStateContract& contract) {
  if (p.folder.empty()) return fail("The persistent-state contract path is invalid.");
  std::error_code ec;
  fs::create_directories(p.folder, ec);
  if (ec) return fail("Could not prepare persistent application state: " + ec.message());
  auto dir = platform::open_dir_nofollow(p.folder);
  if (!dir) {
    if (platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) {
      return fail("The persistent application state directory is redirected or unsafe.");
    }
    return fail("Could not inspect persistent application state: " + dir.error().message);
  }
  const int d = dir->get();
  const std::string text = encode_persistent_state(contract);
  const std::string temp = first_start_temp_name();
  clear_leftover_temp(d, temp);

  auto file = platform::create_new_at(d, temp, 0644);
  if (!file) {
    // Whatever holds our temporary name (a link or special file) is removed too, so it cannot
    // stop the next start; a folder of that name stays.
    remove_quietly(d, temp);
    return fail("Could not stage persistent application state: " + file.error().message);
  }
  Status done = [&]() -> Status {
    if (auto written = platform::write_all(file->get(), text); !written) {
      return fail("Could not write persistent application state: " + written.error().message);
    }
    if (auto flushed = platform::sync_fd(file->get()); !flushed) {
      return fail("Could not persist application state: " + flushed.error().message);
    }
    file->reset();
    if (auto published = platform::rename_at(d, temp, d, p.contract.filename().native()); !published) {
      return fail("Could not publish persistent application state: " + published.error().message);
    }
    flush_folder(d);
    return {};
  }();
  if (!done) {
    file->reset();
    remove_quietly(d, temp);
  }
  return done;
}

// First start: write the current contract. Another process may have published one meanwhile;
// that one is then read instead of reporting our failure.
Result<PersistentStateContract> first_start(const StatePaths& p, std::string_view version) {
  PersistentStateContract contract = current_persistent_state(version);
  Status written = write_first_contract(p, contract);
  if (written) return contract;
  if (path_present(p.contract)) return settle_contract(p, version);
  return fail(std::move(written).error());
}

}  // namespace

Status remove_migration_file(const fs::path& path, std::string_view label) {
  if (!path_present(path)) return {};
  const std::string name(label);
  auto info = platform::stat_path(path);
  if (!info) return fail("Could not inspect " + name + ": " + info.error().message);
  if (info->is_directory() || info->redirected() || info->kind == platform::FileKind::special) {
    return fail("The " + name + " is redirected or unsafe.");
  }
  auto parent = platform::open_parent(path);
  if (!parent) return fail("Could not remove " + name + ": " + parent.error().message);
  if (auto removed = platform::remove_file_at(parent->fd.get(), parent->name); !removed) {
    return fail("Could not remove " + name + ": " + removed.error().message);
  }
  flush_folder(parent->fd.get());
  return {};
}

Result<PersistentStateContract> load_persistent_state(const fs::path& state_dir, std::string_view version) {
  const StatePaths paths(state_dir);
  QOR_CHECK(repair_interrupted_migration(paths));
  if (!path_present(paths.contract)) return first_start(paths, version);
  return settle_contract(paths, version);
}

}  // namespace qor::app::state
