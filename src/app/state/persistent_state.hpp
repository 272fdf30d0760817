#pragma once
// The persistent-state contract: one small document beside the saved data that names the schema
// of every stored component. Each start checks it before any other saved data is touched: a first
// start writes it, a known earlier contract is moved to the current one (through a staging file
// and a backup, so a crash at any step is finished or undone by the next start), and anything
// newer, unknown or unsafe stops the start with one sentence.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace qor::app::state {

inline constexpr std::string_view kPersistentStateFileName = ".qor-persistent-state.json";
inline constexpr std::string_view kPersistentStateFormat = "qor-persistent-state";
inline constexpr std::uint32_t kPersistentStateSchema = 16;
inline constexpr std::size_t kPersistentStateMaxBytes = 65536;
inline constexpr std::size_t kWriterVersionMaxBytes = 64;

// Appended to the contract's full path.
inline constexpr std::string_view kMigrationStagingSuffix = ".migration-staging";
inline constexpr std::string_view kMigrationBackupSuffix = ".migration-backup";
inline constexpr std::string_view kMigrationStagingLabel = "persistent-state migration staging file";
inline constexpr std::string_view kMigrationBackupLabel = "persistent-state migration backup";

// One schema number per stored component. privacy, assistantLoops, promptAdaptation and
// styleObservations came later and read as 0 when absent.
struct ComponentSchemas {
  std::uint32_t active_job = 0;
  std::uint32_t model_preferences = 0;
  std::uint32_t run_state = 0;
  std::uint32_t storage_policy = 0;
  std::uint32_t privacy = 0;
  std::uint32_t webview_preferences = 0;
  std::uint32_t assistant_loops = 0;
  std::uint32_t prompt_adaptation = 0;
  std::uint32_t style_observations = 0;

  bool operator==(const ComponentSchemas&) const = default;
  static const json::Record<ComponentSchemas>& json_record();
};

struct PersistentStateContract {
  std::string format;
  std::uint32_t schema_version = 0;
  std::string created_by_version;
  ComponentSchemas components;

  bool operator==(const PersistentStateContract&) const = default;
  static const json::Record<PersistentStateContract>& json_record();
};

// The contract this application writes, naming version as its writer.
PersistentStateContract current_persistent_state(std::string_view version);

// The written form: two-space pretty JSON in declared key order (all nine components), then one
// line feed.
std::string encode_persistent_state(const PersistentStateContract& contract);

// Reads one contract file (the contract, the staging file or the backup) without following a
// link: a folder, link, mount point or special file is refused as redirected or unsafe, a size
// outside 1..65,536 bytes is refused, and the bytes must map onto the record.
Result<PersistentStateContract> read_persistent_state_file(const std::filesystem::path& path);

// Accepts exactly the current contract (any writer version of 1 to 64 bytes).
Status validate_persistent_state(const PersistentStateContract& contract);

// True for a contract of a known earlier schema that may be moved to the current one.
bool is_migratable_contract(const PersistentStateContract& contract);

// Removes a staging file or backup when present; label names it in the messages.
Status remove_migration_file(const std::filesystem::path& path, std::string_view label);

// The contract in force after the call, or the refusal text. Finishes or undoes an interrupted
// move first, then writes a first contract, accepts the current one or moves an earlier one.
Result<PersistentStateContract> load_persistent_state(const std::filesystem::path& state_dir,
                                                      std::string_view version);

}  // namespace qor::app::state
