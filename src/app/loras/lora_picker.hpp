#pragma once
// The first step of a LoRA install: the user chooses a ".qorlora" file, it is inspected between
// two reads of its identity (no publisher trusted), the review is stored under a fresh token, and
// the page learns what the package is and which of the engine's installed image models accept it.
// Nothing on disk changes and no maintenance admission is taken.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/engine/request_link.hpp"
#include "app/loras/lora_review.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"
#include "platform/desktop/dialogs.hpp"

namespace qor::app::loras {

// A request to the engine (the engine link's, or a test's double).
using EngineCall = std::function<Result<json::Value>(const engine::EngineRequest&)>;

// "LoRA.qorlora" in place of a path without a last component or with one that is not UTF-8.
std::string lora_package_display_name(const std::filesystem::path& path);

struct ChosenLoraPackage {
  std::filesystem::path path;
  StableLoraPackage inspected;
};

// The open dialog ("Choose AI LoRA Package", one filter "AI LoRA Package" for "qorlora") and the
// stable inspection of the chosen file. Nothing when the dialog was cancelled. A file of another
// kind (a model or runtime package, a LoRA source) that fails the inspection is named as such, with
// the inspection's failure as the cause. Blocking.
Result<std::optional<ChosenLoraPackage>> choose_lora_package_worker(platform::Dialogs& dialogs,
                                                                    const LoraPackageInspector& inspect);

// The review answer (keys sorted): compatible, compatibleModelIds, dormant, incompatibleReason,
// manifest, manifestSha256, packageFileName, publisherTrusted, qualificationStatus ("verified"),
// reviewToken, runtimeSupported, signatureValid (true). Null when the dialog was cancelled. The
// review is stored before the engine is asked for its models, so an engine failure leaves it to
// expire. A worker that ends abnormally: "The LoRA package picker stopped unexpectedly: " and why.
Result<json::Value> pick_lora_bundle(platform::Dialogs& dialogs, LoraPackageReviewStore& store,
                                     const EngineCall& engine,
                                     const LoraPackageInspector& inspect = inspect_untrusted_lora_package);

}  // namespace qor::app::loras
