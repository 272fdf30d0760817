/*
 * Reads facts about an installed model from its verified receipt and declared file list, without
 * hashing the payload.
 */
#include "app/models/installed_copy.hpp"

#include <algorithm>

#include "formats/model/model_receipt.hpp"
#include "formats/model/model_text_encoder_dir.hpp"

namespace qor::app::models {

using formats::model_bundle::FileRecord;

Result<formats::model_bundle::Manifest> installed_model_manifest(const std::filesystem::path& folder) {
  QOR_TRY(auto receipt, formats::model_bundle::verify_model_install_receipt(folder));
  return std::move(receipt.manifest);
}

bool declares_text_encoder_dir(const std::vector<FileRecord>& files) {
  // The whole path must match exactly, including letter case and the "payload/" prefix.
  return std::any_of(files.begin(), files.end(),
                     [](const FileRecord& f) { return f.path == formats::model_bundle::kTextEncoderDirPath; });
}

}  // namespace qor::app::models
