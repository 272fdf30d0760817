#pragma once
// Where a LoRA conversion finds its converter: the Torch/media runtime's interpreter, and the
// family's script in the "scripts" folder of the runtime root that holds the bundled engine.
#include <filesystem>
#include <optional>

#include "app/engine/runtime_catalog.hpp"
#include "app/studio/lora_contract.hpp"
#include "core/result.hpp"

namespace qor::app::conversion {

// The entry point of the active "qor-torch-media" version "1" provider of the catalog, else the
// resource runtime folder's "python-arm64-torch/python.exe" when it is a plain file, else
// "Install and activate the trusted Torch/media runtime before converting a LoRA.". The catalog
// loader's error passes unchanged.
Result<std::filesystem::path> require_torch_media_runtime(engine::RuntimeCatalogSource& catalogs,
                                                          const std::optional<std::filesystem::path>& runtime_folder);

// The canonical path of the first contract's converter script: "scripts/<name>" in the folder three
// levels above the bundled engine, itself a regular file (not a link, folder or special file)
// whose canonical path lies under the canonical root. The engine locator's error passes unchanged.
Result<std::filesystem::path> locate_lora_converter_script(const studio::ImageModelLoraContract& first,
                                                           const std::optional<std::filesystem::path>& runtime_folder);

}  // namespace qor::app::conversion
