/*
 * Builds, writes, reads and judges the small contract document that records the schema number of
 * the stored components. Text from disk passes through read_persistent_state_file, which checks
 * only the entry, its size and its JSON mapping. The caller then asks is_migratable_contract or
 * validate_persistent_state whether the numbers are acceptable. Both compare against constant
 * tables here, so the functions keep no state beyond the two JSON records built on first use.
 * Nothing here writes to disk: encode_persistent_state only returns the text.
 */
#include "app/state/persistent_state.hpp"

#include <cerrno>

#include "core/json_writer.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::state {
namespace {

// These numbers are both written to new contracts and compared for exact equality on reading.
// Changing one therefore also needs a higher kPersistentStateSchema and a row for the schema left
// behind; otherwise contracts already on disk are neither current nor migratable, and the start is
// refused.
constexpr ComponentSchemas kCurrentComponents{
    .active_job = 2,
    .model_preferences = 2,
    .run_state = 2,
    .storage_policy = 2,
    .privacy = 1,
    .webview_preferences = 2,
    .assistant_loops = 2,
    .prompt_adaptation = 1,
    .style_observations = 1,
};

// Used both before and after the open, so an entry swapped in between gives the same sentence as
// one that was wrong from the start.
constexpr const char* kUnsafeContract = "The persistent-state contract is redirected or unsafe.";
constexpr const char* kInvalidSize = "The persistent-state contract has an invalid size.";

bool writer_version_ok(const std::string& version) {
  return !version.empty() && version.size() <= kWriterVersionMaxBytes;
}

// One row of the table of earlier contracts: the schema versions sharing these numbers.
struct EarlierRow {
  // Both bounds are inclusive: the row {4, 8} covers schemas 4, 5, 6, 7 and 8.
  std::uint32_t first_schema;
  std::uint32_t last_schema;
  ComponentSchemas components;
  // When set, a contract of this row may hold 1 or 2 for model_preferences; the row itself stores
  // 2.
  bool any_model_preferences_1_or_2;
};

// Takes only the numbers that differ between the earlier rows. The other four are the same in all
// of them, with style_observations at 0 because no earlier schema has that component.
constexpr ComponentSchemas row(std::uint32_t storage, std::uint32_t privacy, std::uint32_t webview,
                               std::uint32_t loops, std::uint32_t adaptation) {
  return {.active_job = 2,
          .model_preferences = 2,
          .run_state = 2,
          .storage_policy = storage,
          .privacy = privacy,
          .webview_preferences = webview,
          .assistant_loops = loops,
          .prompt_adaptation = adaptation,
          .style_observations = 0};
}

// The ranges do not overlap and together cover 1 to 15, so one row at most can match. When the
// current schema is raised, the one it replaces needs a row here, or its contracts can no longer
// be moved.
constexpr EarlierRow kEarlierRows[] = {
    {1, 1, row(1, 0, 1, 0, 0), true},
    {2, 3, row(1, 0, 1, 0, 0), false},
    {4, 8, row(1, 1, 1, 0, 0), false},
    {9, 9, row(2, 1, 1, 0, 0), false},
    {10, 14, row(2, 1, 2, 2, 0), false},
    {15, 15, row(2, 1, 2, 2, 1), false},
};

bool unsafe_entry(const platform::FileInfo& info) {
  return info.is_directory() || info.redirected() || info.kind == platform::FileKind::special;
}

}  // namespace

// An absent optional key stays 0, which is what lets earlier contracts match the zeros in their
// rows. The current contract gets no such leeway: without styleObservations it reads as 0 and
// fails against the expected 1.
const json::Record<ComponentSchemas>& ComponentSchemas::json_record() {
  static const auto record = json::Record<ComponentSchemas>("ComponentSchemas")
                                 .required("activeJob", &ComponentSchemas::active_job)
                                 .required("modelPreferences", &ComponentSchemas::model_preferences)
                                 .required("runState", &ComponentSchemas::run_state)
                                 .required("storagePolicy", &ComponentSchemas::storage_policy)
                                 .optional("privacy", &ComponentSchemas::privacy)
                                 .required("webviewPreferences", &ComponentSchemas::webview_preferences)
                                 .optional("assistantLoops", &ComponentSchemas::assistant_loops)
                                 .optional("promptAdaptation", &ComponentSchemas::prompt_adaptation)
                                 .optional("styleObservations", &ComponentSchemas::style_observations);
  return record;
}

const json::Record<PersistentStateContract>& PersistentStateContract::json_record() {
  static const auto record = json::Record<PersistentStateContract>("PersistentStateContract")
                                 .required("format", &PersistentStateContract::format)
                                 .required("schemaVersion", &PersistentStateContract::schema_version)
                                 .required("createdByVersion", &PersistentStateContract::created_by_version)
                                 .required("components", &PersistentStateContract::components);
  return record;
}

// The length of version is not checked here. It must be 1 to 64 bytes, or the contract will not
// pass validate_persistent_state when it is read back.
PersistentStateContract current_persistent_state(std::string_view version) {
  return {std::string(kPersistentStateFormat), kPersistentStateSchema, std::string(version), kCurrentComponents};
}

// The key names are spelled out a second time here and must match those in json_record; a new
// component has to be added in both places.
std::string encode_persistent_state(const PersistentStateContract& contract) {
  const ComponentSchemas& c = contract.components;
  json::Writer w(json::Style::pretty);
  w.begin_object()
      .key("format").string(contract.format)
      .key("schemaVersion").u64(contract.schema_version)
      .key("createdByVersion").string(contract.created_by_version)
      .key("components").begin_object()
      .key("activeJob").u64(c.active_job)
      .key("modelPreferences").u64(c.model_preferences)
      .key("runState").u64(c.run_state)
      .key("storagePolicy").u64(c.storage_policy)
      .key("privacy").u64(c.privacy)
      .key("webviewPreferences").u64(c.webview_preferences)
      .key("assistantLoops").u64(c.assistant_loops)
      .key("promptAdaptation").u64(c.prompt_adaptation)
      .key("styleObservations").u64(c.style_observations)
      .end_object()
      .end_object();
  std::string text = std::move(w).take();
  text.push_back('\n');
  return text;
}

Result<PersistentStateContract> read_persistent_state_file(const std::filesystem::path& path) {
  auto info = platform::stat_path(path);
  if (!info) return fail("Could not inspect persistent application state: " + info.error().message);
  if (unsafe_entry(*info)) return fail(kUnsafeContract);
  if (info->size == 0 || info->size > kPersistentStateMaxBytes) return fail(kInvalidSize);

  // The checks above are repeated on the descriptor that is read, so a swapped entry is refused.
  auto parent = platform::open_parent(path);
  if (!parent) return fail("Could not read persistent application state: " + parent.error().message);
  auto file = platform::open_regular_at(parent->fd.get(), parent->name);
  if (!file) {
    // EISDIR means the entry turned into a folder after the first check, so it counts as unsafe
    // rather than as a read failure.
    if (platform::unsafe(file.error()) || file.error().code == EISDIR) return fail(kUnsafeContract);
    return fail("Could not read persistent application state: " + file.error().message);
  }
  // Asking for one byte over the limit exposes a file that grew after the first size check: at
  // 70,000 bytes, 65,537 are read and the file is refused instead of being parsed cut short.
  auto bytes = platform::read_up_to(file->fd.get(), kPersistentStateMaxBytes + 1);
  if (!bytes) return fail("Could not read persistent application state: " + bytes.error().message);
  if (bytes->empty() || bytes->size() > kPersistentStateMaxBytes) return fail(kInvalidSize);

  auto contract = PersistentStateContract::json_record().parse(*bytes);
  if (!contract) return fail("Persistent application state is invalid: " + contract.error().message);
  return contract;
}

Status validate_persistent_state(const PersistentStateContract& contract) {
  if (contract.format != kPersistentStateFormat) return fail("Persistent application state has an unknown format.");
  // Tested before the components so that a newer contract gets its own advice: schema 17 is told
  // that 16 is supported, whatever its component numbers are.
  if (contract.schema_version > kPersistentStateSchema) {
    return fail("Persistent application state requires a newer application (state schema " +
                std::to_string(contract.schema_version) + ", supported " + std::to_string(kPersistentStateSchema) +
                "). Reinstall the newer AI Qor Studio version; no saved data was changed.");
  }
  if (contract.schema_version != kPersistentStateSchema || contract.components != kCurrentComponents) {
    return fail(
        "Persistent application state uses an unsupported component schema. Reinstall the application version "
        "that last updated it; no saved data was changed.");
  }
  if (!writer_version_ok(contract.created_by_version)) {
    return fail("Persistent application state has an invalid writer version.");
  }
  return {};
}

// Schema 16 is in no row, so a current contract is never reported as migratable, and a caller may
// ask this before validating. The component numbers must match the row exactly; a known schema
// number alone is not enough.
bool is_migratable_contract(const PersistentStateContract& contract) {
  if (contract.format != kPersistentStateFormat || !writer_version_ok(contract.created_by_version)) return false;
  for (const EarlierRow& r : kEarlierRows) {
    if (contract.schema_version < r.first_schema || contract.schema_version > r.last_schema) continue;
    ComponentSchemas expected = r.components;
    // For schema 1, a stored 1 lowers the expected value to 1 and matches. A stored 2 matches the
    // row as it stands, and a stored 3 is compared with 2 and refused.
    if (r.any_model_preferences_1_or_2 && contract.components.model_preferences == 1) {
      expected.model_preferences = 1;
    }
    return contract.components == expected;
  }
  return false;
}

}  // namespace qor::app::state
