#pragma once
// The front end's command table: every command's name, where its body runs, the arguments it
// declares, in order, the shape of its answer, and whether the page guards it as a native
// dialog; beside it, the events the shell sends the page. The records the shapes name stand in
// command_table.cpp. The build writes the page's typed view of both (web/src/generated/commands.ts)
// from here, and a command body reads its arguments through `Args`, which offers only the keys
// its command declares: reading any other is a build failure.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qor::app::shell {

enum class Mode { sync, async };

// The JSON type of a value.
enum class ArgType {
  string,       // a JSON string
  boolean,      // true or false
  number,       // any JSON number, read as a double
  u32,          // an integer from 0 to 4294967295
  string_list,  // an array of strings
  any,          // any JSON value, null included
  none,         // null: an answer that says nothing
  record,       // an object of a named record's members (Shape::record)
  list,         // an array of Shape::item values
  map,          // an object keyed by text, of Shape::item values
};

// A value's shape. A list or a map of records names the record; a list or a map of lists holds
// lists of that record (or of any values when it names none).
struct Shape {
  ArgType type = ArgType::any;
  std::string_view record;      // the record of a record, or of a list's or map's values
  ArgType item = ArgType::any;  // the values of a list or a map
  bool nullable = false;        // null as well
  // A text that is one of these words, separated by "|"; empty for any text. The page's types
  // hold it to them; the native side checks what it checks, in its own words.
  std::string_view choices;
};

// Arguments the shell supplies itself; never read from the JSON object.
enum class Injected { window, app, manager };

// A command's argument, or a record's member.
struct ArgShape {
  std::string_view key;  // the JSON key; empty for an injected argument
  Shape shape;
  // An optional argument reads an absent key or null as none; an optional member may be absent.
  bool optional = false;
  std::optional<Injected> injected;
};

// A record: its type name, what it is, and its members in declared order, after those of the
// record it builds on. An open record may hold members of other names, each any value. An
// argument that is a record is read by the router as any value; the command body checks it itself.
struct RecordShape {
  std::string_view name;
  std::string_view about;
  std::vector<ArgShape> fields;
  std::string_view base = {};
  bool open = false;
};

// Whether the page holds its native-dialog guard around a call: such a command opens a native
// file or folder dialog, during which the window loses focus without the user leaving the app.
enum class Guard { none, dialog };

// At most this many arguments per command, injected ones included.
inline constexpr std::size_t kMaxArgs = 6;

// A command's arguments, in declared order.
class ArgList {
 public:
  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgShape> args) {
    // More than kMaxArgs fails to compile: the write leaves the array.
    for (const ArgShape& arg : args) args_[size_++] = arg;
  }
  constexpr const ArgShape* begin() const { return args_.data(); }
  constexpr const ArgShape* end() const { return args_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const ArgShape& operator[](std::size_t index) const { return args_[index]; }

 private:
  std::array<ArgShape, kMaxArgs> args_{};
  std::size_t size_ = 0;
};

struct CommandShape {
  std::string_view name;
  Mode mode;
  ArgList args;
  Shape result;
  Guard guard = Guard::none;
};

// An event the shell sends the page, and the shape of its payload.
struct EventShape {
  std::string_view name;
  Shape payload;
};

namespace table {

constexpr Shape shape_of(ArgType type, std::string_view record = {}, ArgType item = ArgType::any,
                         bool nullable = false, std::string_view choices = {}) {
  return {type, record, item, nullable, choices};
}
constexpr ArgShape json_arg(std::string_view key, ArgType type, bool optional = false) {
  return {key, shape_of(type), optional, std::nullopt};
}
constexpr ArgShape str(std::string_view key) { return json_arg(key, ArgType::string); }
constexpr ArgShape flag(std::string_view key) { return json_arg(key, ArgType::boolean); }
// A text that is one of the words of choices ("a|b").
constexpr ArgShape one_of(std::string_view key, std::string_view choices) {
  return {key, shape_of(ArgType::string, {}, ArgType::any, false, choices), false, std::nullopt};
}
constexpr ArgShape inject(Injected what) { return {{}, shape_of(ArgType::any), false, what}; }
// An argument the page sends as a named record.
constexpr ArgShape record(std::string_view key, std::string_view name) {
  return {key, shape_of(ArgType::record, name), false, std::nullopt};
}

// Answers.
inline constexpr Shape nothing = shape_of(ArgType::none);
inline constexpr Shape text = shape_of(ArgType::string);
inline constexpr Shape text_or_null = shape_of(ArgType::string, {}, ArgType::any, true);
constexpr Shape returns(std::string_view name) { return shape_of(ArgType::record, name); }
constexpr Shape returns_or_null(std::string_view name) { return shape_of(ArgType::record, name, ArgType::any, true); }

inline constexpr ArgShape request_id = str("requestId");
inline constexpr ArgShape name = str("name");
inline constexpr ArgShape token = str("token");
inline constexpr ArgShape folder = str("folder");
inline constexpr ArgShape operation_id = str("operationId");
inline constexpr ArgShape install_id = str("installId");
inline constexpr ArgShape model_id = str("modelId");
inline constexpr ArgShape installation_id = str("installationId");
inline constexpr ArgShape window = inject(Injected::window);
inline constexpr ArgShape app = inject(Injected::app);
inline constexpr ArgShape manager = inject(Injected::manager);

using enum Mode;
using enum Guard;

// All commands, in the table's order.
inline constexpr CommandShape kCommands[] = {
    // Shell commands and support.
    {"ensure_backend_running", async, {manager}, returns("EngineLaunch")},
    {"open_log_folder", sync, {}, nothing},
    {"set_ui_zoom", sync, {json_arg("scale", ArgType::number), window}, nothing},
    {"set_visual_privacy", sync, {flag("enabled"), app}, returns("VisualPrivacyChange")},
    {"export_support_bundle", async, {}, returns("SupportBundleExport"), dialog},
    {"get_support_diagnostics", async, {}, returns("SupportDiagnostics")},
    {"write_clipboard_text", sync, {str("text")}, nothing},
    // Generation, queue and runs.
    {"retry_recovered_queue", async, {}, returns("RecoveredQueueRetry")},
    {"start_generation", async, {record("request", "GenerationRequest")}, returns("GenerationReceipt")},
    {"cancel_generation", async, {}, returns("QueueCancellation")},
    {"cancel_queue_item", async, {str("queueItemId")}, returns("QueueItemCancellation")},
    {"clear_generation_queue", async, {}, returns("QueueClearing")},
    {"clear_reviewed_runs", async, {}, returns("ReviewedRunsClearing")},
    {"get_generation_status", async, {}, returns("GenerationStatus")},
    {"get_models", async, {}, returns("ModelRegistry")},
    {"get_runs", async, {}, returns("RunsDocument")},
    {"pause_generation", async, {}, returns("QueueStateChange")},
    {"queue_run_next", async, {json_arg("index", ArgType::u32), flag("runNext")}, returns("RunNextChange")},
    {"resume_generation", async, {}, returns("QueueStateChange")},
    {"set_model_preferences", async, {record("request", "ModelPreferencesChange")}, returns("ModelPreferencesSaved")},
    {"set_run_state", async, {record("request", "RunStateChange")}, returns("RunStateSaved")},
    // Prompt assistant and refine loop.
    {"accept_assistant_revision", async, {record("request", "RefineRevisionAcceptance")}, returns("RefineLoopReply")},
    {"assist_prompt", async, {record("request", "PromptAssistanceRequest")}, returns("PromptAssistance")},
    {"cancel_prompt_assistance", async, {request_id}, returns("Cancellation")},
    {"clear_private_history", async, {}, returns("RefineLoopsClearing")},
    {"get_assistant_loop", async, {record("request", "RefineSession")}, returns("RefineLoopReply")},
    {"get_latest_assistant_loop", async, {}, returns("LatestRefineLoop")},
    {"start_assistant_loop", async, {record("request", "RefineLoopStart")}, returns("RefineLoopReply")},
    {"stop_assistant_loop", async, {record("request", "RefineLoopStop")}, returns("RefineLoopReply")},
    // Style images.
    {"analyze_style_image", async, {record("request", "StyleAnalysisRequest")}, returns("StyleAnalysisReply")},
    {"cancel_style_analysis", async, {}, returns("Cancellation")},
    {"delete_style_image", async, {record("request", "SavedMediaDeletion")}, returns("SavedMediaDeleted")},
    {"get_style_engines", async, {}, returns("StyleEngines")},
    {"get_style_folders", async, {}, returns("StyleFolders")},
    {"get_style_history", async, {folder}, returns("MediaHistory")},
    {"get_style_image", async, {name}, text},
    {"get_style_image_metadata", async, {name}, returns("MediaMetadata")},
    {"save_style_image", async, {record("request", "StyleImageSave")}, returns("StyleImageSaved")},
    {"set_style_preview_state", async, {record("request", "PreviewStateChange")}, returns("PreviewStateChanged")},
    // Images, uploads and the archive.
    {"delete_image", async, {record("request", "SavedMediaDeletion")}, returns("SavedMediaDeleted")},
    {"discard_uploaded_image", async, {token}, returns("UploadDiscarded")},
    {"get_active_image", async, {one_of("kind", "preview|output")}, text},
    {"get_archive_folders", async, {}, returns("ArchiveFolders")},
    {"get_archive_history", async, {folder}, returns("MediaHistory")},
    {"get_image_metadata", async, {name}, returns("MediaMetadata")},
    {"get_recent_image", async, {name}, text},
    {"get_uploaded_image", async, {token}, text},
    {"pick_and_upload_image", async, {window}, returns_or_null("ImageUpload"), dialog},
    {"set_image_preview_state", async, {record("request", "PreviewStateChange")}, returns("PreviewStateChanged")},
    {"set_image_reviewed", async, {record("request", "ReviewedChange")}, returns("ReviewedChanged")},
    {"upload_clipboard_image", async, {str("dataUrl")}, returns("ImageUpload")},
    {"use_library_image", async, {name}, returns("ImageUpload")},
    // Videos.
    {"revoke_video_media", sync, {token}, returns("VideoMediaRevoked")},
    {"delete_video", async, {record("request", "SavedMediaDeletion")}, returns("SavedMediaDeleted")},
    {"get_active_video_poster", async, {}, text},
    {"get_video_metadata", async, {name}, returns("MediaMetadata")},
    {"get_video_poster", async, {name}, text},
    {"open_video_media", async, {name}, returns("VideoMediaGrant")},
    {"set_video_preview_state", async, {record("request", "PreviewStateChange")}, returns("PreviewStateChanged")},
    {"set_video_reviewed", async, {record("request", "ReviewedChange")}, returns("ReviewedChanged")},
    // Storage policy and privacy.
    {"activate_storage_policy", async, {record("policy", "StoragePolicy")}, returns("StorageStatus")},
    {"get_storage_policy", async, {}, returns("StorageStatus")},
    {"pick_storage_folder", async, {}, text_or_null, dialog},
    {"rollback_storage_policy", async, {}, returns("StorageStatus")},
    {"test_storage_policy", async, {record("policy", "StoragePolicy")}, returns("StoragePolicyTest")},
    {"get_privacy_controls", async, {}, returns("PrivacyControls")},
    {"set_privacy_controls", async, {record("request", "PrivacyControlsChange")}, returns("PrivacyControls")},
    // Model packages.
    {"cancel_model_install", sync, {install_id}, returns("ModelInstallStatus")},
    {"get_model_install_status", sync, {install_id}, returns("ModelInstallStatus")},
    {"install_model_bundle", async,
     {install_id, str("reviewToken"), flag("licenseAcknowledged"), flag("deletePackageAfterInstall")},
     returns("ModelInstallResult")},
    {"pick_model_bundle", async, {}, returns_or_null("ModelPackageReview"), dialog},
    {"repair_installed_model", async, {model_id}, returns("ModelRepair")},
    {"uninstall_managed_model", async, {model_id}, returns("ModelUninstall")},
    {"verify_installed_model", async, {model_id}, returns("ModelVerification")},
    // Runtimes.
    {"activate_installed_runtime", async, {operation_id, str("manifestSha256"), manager},
     returns("RuntimeSelectionChange")},
    {"cancel_runtime_operation", sync, {operation_id}, returns("RuntimeOperationStatus")},
    {"garbage_collect_runtimes", async, {operation_id}, returns("RuntimeCollection")},
    {"get_runtime_operation_status", sync, {operation_id}, returns("RuntimeOperationStatus")},
    {"get_runtimes", async, {operation_id}, returns("RuntimeInventory")},
    {"install_runtime_package", async, {operation_id, str("reviewToken")}, returns("RuntimeInstall")},
    {"pick_runtime_package", async, {operation_id}, returns_or_null("RuntimePackageReview"), dialog},
    {"repair_installed_runtime", async, {operation_id, str("deploymentGrant")}, returns("RuntimeRepair")},
    {"rollback_runtime_selection", async, {operation_id, manager}, returns("RuntimeSelectionChange")},
    {"uninstall_installed_runtime", async, {operation_id, str("manifestSha256"), flag("allowRollbackLoss")},
     returns("RuntimeUninstall")},
    {"verify_installed_runtime", async, {operation_id, str("deploymentGrant")}, returns("RuntimeVerification")},
    // LoRA library.
    {"get_loras_for_models", async, {json_arg("models", ArgType::string_list)}, returns("LoraInventories")},
    {"get_managed_loras", async, {}, returns("LoraLibrary")},
    {"install_lora_bundle", async,
     {str("reviewToken"), flag("licenseAcknowledged"), flag("deletePackageAfterInstall"),
      json_arg("recoveryInstallationId", ArgType::string, true)},
     returns("LoraInstallResult")},
    {"pick_lora_bundle", async, {}, returns_or_null("LoraPackageReview"), dialog},
    {"uninstall_managed_lora", async, {installation_id}, returns("LoraUninstallResult")},
    {"verify_installed_lora", async, {installation_id}, returns("LoraVerification")},
    // LoRA conversion.
    {"convert_lora_source", async, {record("request", "LoraConversionRequest"), app},
     returns_or_null("LoraConversionResult"), dialog},
    {"get_lora_conversion_targets", async, {}, returns("LoraConversionTargets")},
    {"pick_lora_conversion_source", async, {}, returns_or_null("LoraConversionSource"), dialog},
};

// Every event, by name.
inline constexpr EventShape kEvents[] = {
    {"close-blocked", text},
    {"visual-privacy-changed", returns("VisualPrivacyChange")},
    {"lora-conversion-progress", returns("LoraConversionProgress")},
};

}  // namespace table

namespace detail {
// Unique names, unique keys within a command, and arguments of the types the router reads.
consteval bool well_formed(std::span<const CommandShape> commands) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (std::size_t j = i + 1; j < commands.size(); ++j) {
      if (commands[i].name == commands[j].name) return false;
    }
    const ArgList& args = commands[i].args;
    for (std::size_t a = 0; a < args.size(); ++a) {
      if (args[a].injected) continue;
      switch (args[a].shape.type) {
        case ArgType::none:
        case ArgType::list:
        case ArgType::map:
          return false;
        case ArgType::record:
          if (args[a].shape.record.empty()) return false;
          break;
        default:
          break;
      }
      for (std::size_t b = a + 1; b < args.size(); ++b) {
        if (!args[b].injected && args[a].key == args[b].key) return false;
      }
    }
  }
  return true;
}
}  // namespace detail

static_assert(detail::well_formed(table::kCommands), "the command table holds a duplicate or an argument it cannot read");

// All commands, in the table's order.
constexpr std::span<const CommandShape> command_table() { return table::kCommands; }

// All events the shell sends the page.
constexpr std::span<const EventShape> event_table() { return table::kEvents; }

// The records the shapes of both tables name, in declared order.
std::span<const RecordShape> record_table();

// The record of that name, or nullptr.
const RecordShape* find_record(std::string_view name);

// A command name as a template argument: `install<"set_ui_zoom">`.
template <std::size_t N>
struct CommandName {
  char text[N]{};
  consteval CommandName(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
// Called only where a compile-time lookup fails; being no constant expression, the call is
// what the compiler reports.
void the_command_table_holds_no_such_command();
void the_event_table_holds_no_such_event();
}  // namespace detail

// The table's row of the command, found at compile time; a name not in the table fails to build.
template <CommandName Name>
consteval const CommandShape& declared_command() {
  for (const CommandShape& shape : table::kCommands) {
    if (shape.name == Name.view()) return shape;
  }
  detail::the_command_table_holds_no_such_command();
  return table::kCommands[0];
}

// The name of an event of the event table, checked at compile time: the native side sends only
// events whose payload the page's types know.
template <CommandName Name>
consteval std::string_view declared_event() {
  for (const EventShape& event : table::kEvents) {
    if (event.name == Name.view()) return event.name;
  }
  detail::the_event_table_holds_no_such_event();
  return {};
}

// Whether the command declares a JSON argument of that key.
template <CommandName Name>
consteval bool declares(std::string_view key) {
  for (const ArgShape& arg : declared_command<Name>().args) {
    if (!arg.injected && arg.key == key) return true;
  }
  return false;
}

// Whether the command has the shell inject that argument.
template <CommandName Name>
consteval bool injects(Injected what) {
  for (const ArgShape& arg : declared_command<Name>().args) {
    if (arg.injected == what) return true;
  }
  return false;
}

}  // namespace qor::app::shell
