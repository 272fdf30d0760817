/*
 * Turns a file chosen in a dialog into a stored review and the JSON answer that describes it. The
 * dialog and inspection run first under an exception guard, then the review is stored for a token,
 * and only then is the engine asked for its models. The models and the manifest together decide
 * whether the package is compatible, dormant or refused with a reason. A failure at any of these
 * steps returns at once, without an answer or token for the caller.
 */
#include "app/loras/lora_picker.hpp"

#include <utility>

#include "app/loras/lora_compatibility.hpp"
#include "app/models/package_kind.hpp"
#include "core/exception_text.hpp"
#include "core/text.hpp"
#include "formats/model/model_support.hpp"

namespace qor::app::loras {
namespace {

constexpr std::string_view kRuntimeUnsupported =
    "This app does not include the exact runtime required by this LoRA package.";
constexpr std::string_view kNoSupportedInterface = "This LoRA does not declare an app-supported model interface.";

// Only the dialog and the inspection run inside this guard; an exception from the store or the
// engine call is not caught here.
Result<std::optional<ChosenLoraPackage>> run_picker_worker(platform::Dialogs& dialogs,
                                                           const LoraPackageInspector& inspect) {
  return run_catching("The LoRA package picker stopped unexpectedly: ",
                      [&] { return choose_lora_package_worker(dialogs, inspect); });
}

}  // namespace

std::string lora_package_display_name(const std::filesystem::path& path) {
  // "/a/x.qorlora" gives "x.qorlora", while "/a/" has an empty last component and takes the
  // fallback.
  std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "LoRA.qorlora";
  return name;
}

Result<std::optional<ChosenLoraPackage>> choose_lora_package_worker(platform::Dialogs& dialogs,
                                                                    const LoraPackageInspector& inspect) {
  platform::FileDialogRequest request;
  request.title = "Choose AI LoRA Package";
  request.filters = {{"AI LoRA Package", {"qorlora"}}};
  QOR_TRY(std::optional<std::filesystem::path> chosen, dialogs.open_file(request));
  if (!chosen) return std::optional<ChosenLoraPackage>();
  // A package of another kind fails as a LoRA package in the words of the archive; the user is
  // told what the file is and where it installs instead.
  const LoraPackageInspector named_inspect = [&](const std::filesystem::path& path) -> Result<InspectedLoraPackage> {
    // The package kind is looked at only after the inspection fails, so a file that passes never
    // reaches that check. When no other kind is recognised, the original failure is returned
    // unchanged.
    Result<InspectedLoraPackage> inspected = inspect(path);
    if (inspected) return inspected;
    if (auto other = models::other_package_kind_message(path, models::WantedPackage::lora)) {
      return fail(Error(*other).caused_by(std::move(inspected).error()));
    }
    return inspected;
  };
  QOR_TRY(StableLoraPackage inspected, inspect_lora_package_stable(*chosen, named_inspect));
  return std::optional<ChosenLoraPackage>(ChosenLoraPackage{*chosen, std::move(inspected)});
}

Result<json::Value> pick_lora_bundle(platform::Dialogs& dialogs, LoraPackageReviewStore& store,
                                     const EngineCall& engine, const LoraPackageInspector& inspect) {
  QOR_TRY(std::optional<ChosenLoraPackage> chosen, run_picker_worker(dialogs, inspect));
  // Cancelling ends here, before a review is stored or the engine is called.
  if (!chosen) return json::Value(nullptr);
  const std::string file_name = lora_package_display_name(chosen->path);
  // A reference into chosen, as is manifest below, so chosen must stay alive and unmoved until the
  // answer is built.
  const InspectedLoraPackage& package = chosen->inspected.package;
  const std::string manifest_sha256 = formats::lora_sha256_hex(package);
  QOR_TRY(std::string token,
          store.store_lora_package_review(chosen->path, package, chosen->inspected.identity));

  QOR_TRY(json::Value models,
          engine({engine::EngineEndpoint::models, engine::HttpMethod::get, std::nullopt, std::nullopt}));
  const auto& manifest = package.manifest;
  json::Array compatible_ids;
  for (const auto& contract : collect_installed_model_contracts(models, manifest)) {
    compatible_ids.emplace_back(contract.model_id);
  }
  const bool runtime_supported =
      formats::model_bundle::is_app_supported_model_package(manifest.runtime.id, manifest.runtime.version);
  const bool dormant = compatible_ids.empty();
  // One installed match is enough to accept the interface; the manifest's own declaration is
  // consulted only when there is none. With no match but a supported declaration, the answer is
  // dormant true and compatible true, with an empty id list.
  const bool interface_ok = !dormant || declares_supported_lora_interface(manifest);
  json::Value reason = nullptr;
  // The runtime reason wins when both checks fail. The reason stays null exactly when compatible
  // is true, so the two tests must change together.
  if (!runtime_supported) reason = std::string(kRuntimeUnsupported);
  else if (!interface_ok) reason = std::string(kNoSupportedInterface);

  json::Object out;
  out.push_back("compatible", runtime_supported && interface_ok);
  // Moves the ids out, which is why dormant is computed from them earlier.
  out.push_back("compatibleModelIds", std::move(compatible_ids));
  out.push_back("dormant", dormant);
  out.push_back("incompatibleReason", std::move(reason));
  out.push_back("manifest", manifest.to_json_value());
  out.push_back("manifestSha256", manifest_sha256);
  out.push_back("packageFileName", file_name);
  out.push_back("publisherTrusted", package.publisher_trusted);
  out.push_back("qualificationStatus", "verified");
  out.push_back("reviewToken", std::move(token));
  out.push_back("runtimeSupported", runtime_supported);
  out.push_back("signatureValid", true);
  return json::Value(std::move(out));
}

}  // namespace qor::app::loras
