/*
 * Ties the page's picker to its converter through a source token: picking a file stores its
 * inspection as a grant under a random token, and converting takes that grant back, checks the
 * named models against a fresh model list, asks for a destination and runs the worker. A
 * conversion therefore has to follow a pick. The command bodies share one ConversionServices,
 * which the installed closures hold by shared_ptr; the coordinator and the stores in it are plain
 * pointers and must outlive the router's use of them.
 */
#include "app/conversion/conversion_commands.hpp"

#include <string>
#include <utility>

#include "app/conversion/conversion_targets.hpp"
#include "app/loras/install_error_scrub.hpp"
#include "core/exception_text.hpp"
#include "core/random.hpp"
#include "formats/conversion/lora_safetensors.hpp"

namespace qor::app::conversion {
namespace {

namespace fs = std::filesystem;

// Inclusive: 16 ids pass and 17 are refused. The refusal in convert_lora_source spells the number
// out, so change both together.
constexpr std::size_t kMaxConversionModels = 16;

// The object with one more member, keys kept in ascending order.
json::Value with_member(json::Value object, std::string key, json::Value value) {
  // Sorting comes after the insert, so the new key lands in its place: "token" added to {a, z}
  // gives a, token, z. A value that is no object comes back without the member.
  if (json::Object* members = object.if_object()) members->insert_or_assign(std::move(key), std::move(value));
  return with_sorted_keys(std::move(object));
}

// The grant is stored before the token is returned, so the page never holds a token the store
// refused.
Result<json::Value> pick_lora_source(const ConversionServices& services) {
  platform::FileDialogRequest dialog;
  dialog.title = "Choose LoRA Safetensors Source";
  dialog.filters = {{"Safetensors LoRA", {"safetensors"}}};
  QOR_TRY(std::optional<fs::path> chosen, services.dialogs->open_file(dialog));
  if (!chosen) return json::Value(nullptr);
  QOR_TRY(formats::SafetensorsInspection inspected, formats::inspect_safetensors_lora(*chosen));
  json::Value inspection = inspected.to_json_value();
  // with_member would hand a non-object back without its token, so that case has to stop here.
  if (!inspection.is_object()) return fail("The LoRA inspection result is invalid.");
  QOR_TRY(std::string token, random_hex_token(32));
  LoraSourceStore& store = *services.sources;
  const auto created = store.now();
  // The grant is built from the inspection first; the next statement moves the inspection away.
  QOR_CHECK(store.store_lora_source_grant(token, lora_source_grant(*chosen, inspection), created));
  return with_member(std::move(inspection), "token", std::move(token));
}

// The path comes back just as the dialog gave it. The caller puts the extension right, and
// validate_source refuses a name already in use.
Result<std::optional<fs::path>> pick_converted_lora_destination(const ConversionServices& services,
                                                                std::string default_name) {
  platform::FileDialogRequest dialog;
  dialog.title = "Save Converted AI LoRA Package";
  dialog.filters = {{"AI LoRA Package", {"qorlora"}}};
  dialog.proposed_name = std::move(default_name);
  return services.dialogs->save_file(dialog);
}

}  // namespace

Result<json::Value> get_lora_conversion_targets(const ConversionServices& services) {
  QOR_TRY(json::Value models, services.model_list());
  json::Object out;
  out.push_back("targets", collect_lora_conversion_targets(models));
  return json::Value(std::move(out));
}

Result<json::Value> pick_lora_conversion_source(const ConversionServices& services) {
  return run_catching("The LoRA source picker stopped unexpectedly: ", [&] { return pick_lora_source(services); });
}

Result<json::Value> run_lora_conversion(const ConversionJob& job, const ConversionServices& services,
                                        const ConversionProgressSink& emit) {
  QOR_TRY(json::Value result, convert_lora_source_worker(job, services.site, emit));
  if (!result.is_object()) return fail("The LoRA conversion receipt is invalid.");
  // The package stands whatever happens here: a review failure is reported beside it.
  auto review = [&]() -> Result<std::string> {
    // Inside the lambda QOR_TRY leaves only the lambda, so a failed inspection becomes the
    // review's error and not the command's.
    QOR_TRY(loras::StableLoraPackage stable, loras::inspect_lora_package_stable(job.destination));
    return services.reviews->store_lora_package_review(job.destination, std::move(stable.package), stable.identity);
  }();
  if (review) return with_member(std::move(result), "installReviewToken", std::move(review).value());
  return with_member(std::move(result), "installReviewError",
                     loras::scrub_lora_install_error(review.error().message, services.managed_lora_root));
}

Result<json::Value> convert_lora_source(const json::Value& argument, const ConversionServices& services,
                                        const ConversionProgressSink& emit) {
  auto read = formats::LoraConversionRequest::json_record().read(argument, json::MemberOrder::stored);
  if (!read) {
    return fail("invalid args `request` for command `convert_lora_source`: " + read.error().message);
  }
  const formats::LoraConversionRequest& request = *read;
  // Held on every way out of the conversion.
  QOR_TRY(const shell::ModelMaintenanceGrant admission, services.coordinator->acquire_model_maintenance());

  LoraSourceStore& store = *services.sources;
  // The grant is removed only after a conversion that succeeded; a failed check or a cancelled
  // save dialog returns before that removal.
  QOR_TRY(LoraSourceGrant grant, store.take_lora_source_grant(request.source_token));
  QOR_TRY(json::Value models, services.model_list());
  QOR_TRY(fs::path staging, lora_conversion_staging_dir(services.site.state_folder));
  if (request.model_ids.empty() || request.model_ids.size() > kMaxConversionModels) {
    return fail("Choose at least one and no more than 16 exact compatible image models.");
  }
  QOR_TRY(auto collected, collect_conversion_model_contracts(request.model_ids, models));
  if (models_differ_in_lora_contract(collected)) {
    return fail("The chosen image models do not share one exact LoRA factor contract and runtime.");
  }
  // An inspection without a family is passed on as null, which leaves the decision to
  // resolve_conversion_contracts.
  const json::Value* family = grant.inspection.find("candidateFamily");
  QOR_TRY(auto contracts, resolve_conversion_contracts(family ? *family : json::Value(nullptr), collected));

  // Built before the job below moves the grant, and its source path, away.
  std::string default_name = converted_lora_file_name(grant.source_path, request.lora_id, request.lora_version);
  auto chosen = run_catching("The LoRA package destination picker stopped unexpectedly: ",
                             [&] { return pick_converted_lora_destination(services, std::move(default_name)); });
  if (!chosen) return fail(std::move(chosen).error());
  // Two layers: the outer result carries a picker failure, an empty optional inside it means the
  // user cancelled.
  if (!*chosen) return json::Value(nullptr);

  // The request is not moved: it refers into read, and its token is needed again after the run.
  ConversionJob job{request, std::move(contracts), std::move(grant), with_package_extension(**chosen),
                    std::move(staging)};
  Result<json::Value> converted = run_catching("The LoRA conversion task stopped unexpectedly: ",
                                               [&] { return run_lora_conversion(job, services, emit); });
  if (!converted) return converted;
  // The grant served its conversion; a broken store lock leaves it to expire.
  (void)store.remove_lora_source_grant(request.source_token);
  return converted;
}

// The first refused install returns at once, leaving the later commands uninstalled.
Status install_conversion_commands(shell::Router& router, std::shared_ptr<const ConversionServices> services) {
  QOR_CHECK(router.install<"get_lora_conversion_targets">([services](auto&) {
    return get_lora_conversion_targets(*services);
  }));
  QOR_CHECK(router.install<"pick_lora_conversion_source">([services](auto&) {
    return pick_lora_conversion_source(*services);
  }));
  return router.install<"convert_lora_source">([services](auto& args) {
    shell::App& app = args.app();
    // The sink holds app by reference, which suffices because the conversion runs within this
    // call.
    return convert_lora_source(args.value("request"), *services,
                               [&app](const ConversionProgress& point) { emit_lora_conversion_progress(app, point); });
  });
}

}  // namespace qor::app::conversion
