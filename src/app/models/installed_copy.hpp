#pragma once
// What an installed model folder tells about its package without walking it.
#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "formats/model/model_records.hpp"

namespace qor::app::models {

// The manifest of the folder's install receipt once the receipt verifies, or the verification's
// sentence.
Result<formats::model_bundle::Manifest> installed_model_manifest(const std::filesystem::path& folder);

// Whether the package declares "payload/text-encoder-dir.txt".
bool declares_text_encoder_dir(const std::vector<formats::model_bundle::FileRecord>& files);

}  // namespace qor::app::models
