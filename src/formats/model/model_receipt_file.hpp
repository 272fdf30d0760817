#pragma once
// The bounded read of an installed model folder's install receipt.
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace qor::formats::model_bundle {

inline constexpr std::size_t kMaxInstallReceiptBytes = 8388608;

// The bytes of ".qormodel-install.json" in the folder, or one of four sentences:
//   "This model is not managed by an AI Model Package." (no folder or no receipt);
//   "The installed package receipt is unsafe." (a link, folder, FIFO, socket or device there);
//   "The installed package receipt exceeds its allowed size." (over 8,388,608 bytes);
//   "Could not read the installed package receipt: " and the system's text.
// The receipt is opened without following a link and never blocks on a FIFO; its kind and size
// come from the open descriptor, so the file judged is the file read.
Result<std::string> read_model_install_receipt(const std::filesystem::path& folder);

}  // namespace qor::formats::model_bundle
