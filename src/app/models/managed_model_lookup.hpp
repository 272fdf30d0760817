#pragma once
// From a model id to an installed model package under "managed-models": the folder named by the
// id, which must be a plain folder (not a link or a mount point), and the manifest of its install
// receipt, which must name the same package. Packages under "assistant" are not looked at here.
#include <filesystem>

#include "core/result.hpp"
#include "formats/model/model_records.hpp"
#include "platform/layout.hpp"

namespace qor::app::models {

inline constexpr std::string_view kManagedModelMissing = "The selected managed model package is missing or unsafe.";
inline constexpr std::string_view kReceiptOfAnotherModel = "The installed package receipt does not match this model.";

struct InstalledModel {
  std::filesystem::path folder;  // exactly as built from the id, not canonicalised
  formats::model_bundle::Manifest manifest;
};

// The folder and the manifest of its verified signed receipt. The storage roots are prepared (and
// restricted) first, as before an install.
Result<InstalledModel> find_managed_model(const platform::Layout& layout, std::string_view model_id);

// The same, but the receipt is read as removal reads it: a legacy unsigned receipt is accepted.
Result<InstalledModel> find_managed_model_for_removal(const platform::Layout& layout, std::string_view model_id);

}  // namespace qor::app::models
