/*
 * Builds the list of commands the shell offers, each row giving a name, a mode, the expected
 * arguments and, for some, a dialog guard. Small helpers make the argument shapes, which are
 * either JSON values read by key or objects the shell injects. The list is created on first use,
 * never changes afterwards and lasts until the process ends, so spans and references to its rows
 * stay valid in normal running.
 */
#include "app/shell/command_table.hpp"

namespace qor::app::shell {
namespace {

// The trailing nullopt marks the argument as coming from the call's JSON rather than from the
// shell. An argument is required unless the third parameter says otherwise. Callers here pass only
// string literals, whose storage lasts as long as the process.
ArgShape json_arg(std::string_view key, ArgType type, bool optional = false) {
  return {key, type, optional, std::nullopt};
}
ArgShape str(std::string_view key) { return json_arg(key, ArgType::string); }
ArgShape flag(std::string_view key) { return json_arg(key, ArgType::boolean); }
// Declares a key without fixing the type of its value. The command's body gets the JSON as it
// came, null included, and has to check it itself; this holds for each row that uses the plain
// request shape.
ArgShape any(std::string_view key) { return json_arg(key, ArgType::any); }
// Only the injected kind matters here. The empty key, the any type and the false are fillers, and
// the key lookup in ArgKey skips injected arguments, so a body cannot read one as JSON.
ArgShape inject(Injected what) { return {{}, ArgType::any, false, what}; }
ArgShape record(std::string_view key, const RecordShape& shape) {
  // Starts as an any argument and adds the field list, so its type stays any and a body reads it
  // through Args::value(). Only the address of the shape is kept: pass an object that lives as
  // long as the table, never a local one.
  ArgShape arg = any(key);
  arg.record = &shape;
  return arg;
}

const RecordShape& lora_conversion_request() {
  // Static because record() keeps its address. All seven fields are required, since none of them
  // sets the optional flag; the two flags must therefore be sent even when false.
  static const RecordShape shape{
      "LoraConversionRequest",
      {str("sourceToken"), json_arg("modelIds", ArgType::string_list), str("loraId"), str("loraVersion"),
       str("displayName"), json_arg("triggers", ArgType::string_list), flag("useTriggerByDefault")}};
  return shape;
}

const std::vector<CommandShape>& table() {
  using enum Mode;
  using enum Guard;
  // Shapes used by several rows are named once, so those rows agree on key and type. The rows copy
  // them, and the table keeps no reference to these locals.
  const ArgShape request = any("request");
  const ArgShape name = str("name");
  const ArgShape token = str("token");
  const ArgShape folder = str("folder");
  const ArgShape operation_id = str("operationId");
  const ArgShape install_id = str("installId");
  const ArgShape model_id = str("modelId");
  // A different key from installId above: the LoRA uninstall and verify rows use this one, the
  // model install rows the other. Swapping the two constants still compiles here but declares the
  // wrong key.
  const ArgShape installation_id = str("installationId");
  // Injected arguments sit in the same list as the JSON ones but are not read from the call's
  // JSON. For set_ui_zoom the JSON supplies only scale, and the window comes from the shell. A
  // body can reach the window, the app or a manager only if its row lists that injection.
  const ArgShape window = inject(Injected::window);
  const ArgShape app = inject(Injected::app);
  const ArgShape manager = inject(Injected::manager);

  // A row without a fourth value has the default guard. The dialog guard does not follow from the
  // name: every pick_ command has it, but so do export_support_bundle and convert_lora_source. In
  // install_lora_bundle only recoveryInstallationId is optional, so a call may leave it out and
  // the body sees null; the review token and both flags are required. A new command needs its row
  // here, and its keys must match what its body reads.
  static const std::vector<CommandShape> commands = {
      // Shell commands and support.
      {"ensure_backend_running", async, {manager}},
      {"open_log_folder", sync, {}},
      {"set_ui_zoom", sync, {json_arg("scale", ArgType::number), window}},
      {"set_visual_privacy", sync, {flag("enabled"), app}},
      {"export_support_bundle", async, {}, dialog},
      {"get_support_diagnostics", async, {}},
      // Generation, queue and runs.
      {"retry_recovered_queue", async, {}},
      {"start_generation", async, {request}},
      {"cancel_generation", async, {}},
      {"cancel_queue_item", async, {str("queueItemId")}},
      {"clear_generation_queue", async, {}},
      {"clear_reviewed_runs", async, {}},
      {"get_generation_status", async, {}},
      {"get_models", async, {}},
      {"get_runs", async, {}},
      {"pause_generation", async, {}},
      {"queue_run_next", async, {json_arg("index", ArgType::u32), flag("runNext")}},
      {"resume_generation", async, {}},
      {"set_model_preferences", async, {request}},
      {"set_run_state", async, {request}},
      // Prompt assistant and refine loop.
      {"accept_assistant_revision", async, {request}},
      {"assist_prompt", async, {request}},
      {"cancel_prompt_assistance", async, {str("requestId")}},
      {"clear_private_history", async, {}},
      {"get_assistant_loop", async, {request}},
      {"get_latest_assistant_loop", async, {}},
      {"start_assistant_loop", async, {request}},
      {"stop_assistant_loop", async, {request}},
      // Style images.
      {"analyze_style_image", async, {request}},
      {"cancel_style_analysis", async, {}},
      {"delete_style_image", async, {request}},
      {"get_style_engines", async, {}},
      {"get_style_folders", async, {}},
      {"get_style_history", async, {folder}},
      {"get_style_image", async, {name}},
      {"get_style_image_metadata", async, {name}},
      {"save_style_image", async, {request}},
      {"set_style_preview_state", async, {request}},
      // Images, uploads and the archive.
      {"delete_image", async, {request}},
      {"discard_uploaded_image", async, {token}},
      {"get_active_image", async, {str("kind")}},
      {"get_archive_folders", async, {}},
      {"get_archive_history", async, {folder}},
      {"get_image_metadata", async, {name}},
      {"get_recent_image", async, {name}},
      {"get_uploaded_image", async, {token}},
      {"pick_and_upload_image", async, {window}, dialog},
      {"set_image_preview_state", async, {request}},
      {"set_image_reviewed", async, {request}},
      {"upload_clipboard_image", async, {str("dataUrl")}},
      {"use_library_image", async, {name}},
      // Videos.
      {"revoke_video_media", sync, {token}},
      {"delete_video", async, {request}},
      {"get_active_video_poster", async, {}},
      {"get_video_metadata", async, {name}},
      {"get_video_poster", async, {name}},
      {"open_video_media", async, {name}},
      {"set_video_preview_state", async, {request}},
      {"set_video_reviewed", async, {request}},
      // Storage policy and privacy.
      {"activate_storage_policy", async, {any("policy")}},
      {"get_storage_policy", async, {}},
      {"pick_storage_folder", async, {}, dialog},
      {"rollback_storage_policy", async, {}},
      {"test_storage_policy", async, {any("policy")}},
      {"get_privacy_controls", async, {}},
      {"set_privacy_controls", async, {request}},
      // Model packages.
      {"cancel_model_install", sync, {install_id}},
      {"get_model_install_status", sync, {install_id}},
      {"install_model_bundle", async,
       {install_id, str("reviewToken"), flag("licenseAcknowledged"), flag("deletePackageAfterInstall")}},
      {"pick_model_bundle", async, {}, dialog},
      {"repair_installed_model", async, {model_id}},
      {"uninstall_managed_model", async, {model_id}},
      {"verify_installed_model", async, {model_id}},
      // Runtimes.
      {"activate_installed_runtime", async, {operation_id, str("manifestSha256"), manager}},
      {"cancel_runtime_operation", sync, {operation_id}},
      {"garbage_collect_runtimes", async, {operation_id}},
      {"get_runtime_operation_status", sync, {operation_id}},
      {"get_runtimes", async, {operation_id}},
      {"install_runtime_package", async, {operation_id, str("reviewToken")}},
      {"pick_runtime_package", async, {operation_id}, dialog},
      {"repair_installed_runtime", async, {operation_id, str("deploymentGrant")}},
      {"rollback_runtime_selection", async, {operation_id, manager}},
      {"uninstall_installed_runtime", async,
       {operation_id, str("manifestSha256"), flag("allowRollbackLoss")}},
      {"verify_installed_runtime", async, {operation_id, str("deploymentGrant")}},
      // LoRA library.
      {"get_loras_for_models", async, {json_arg("models", ArgType::string_list)}},
      {"get_managed_loras", async, {}},
      {"install_lora_bundle", async,
       {str("reviewToken"), flag("licenseAcknowledged"), flag("deletePackageAfterInstall"),
        json_arg("recoveryInstallationId", ArgType::string, true)}},
      {"pick_lora_bundle", async, {}, dialog},
      {"uninstall_managed_lora", async, {installation_id}},
      {"verify_installed_lora", async, {installation_id}},
      // LoRA conversion.
      {"convert_lora_source", async, {record("request", lora_conversion_request()), app}, dialog},
      {"get_lora_conversion_targets", async, {}},
      {"pick_lora_conversion_source", async, {}, dialog},
  };
  return commands;
}

}  // namespace

// The span refers to the static vector without copying it. CallArgs likewise keeps just a pointer
// to its shape, so rows must not move or disappear while calls are running; the constant vector
// ensures that.
std::span<const CommandShape> command_table() { return table(); }

}  // namespace qor::app::shell
