#pragma once
// The check of an image pasted as a data URL: its size, its header and its Base64, in that order
// (the order decides which sentence a bad paste gets). The declared type only admits the paste;
// the engine receives the bare bytes.
#include <cstddef>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor::app::studio {

// Image data an upload may carry, pasted or picked.
inline constexpr std::size_t kMaxUploadImageBytes = 52'428'800;
// The longest paste worth decoding: four thirds of the image limit, rounded down, plus room for
// the header.
inline constexpr std::size_t kMaxPastedTextBytes = kMaxUploadImageBytes * 4 / 3 + 256;

inline constexpr std::string_view kUploadTooLarge = "Image uploads are limited to 50 MB.";
inline constexpr std::string_view kPasteKinds = "Paste a PNG, JPEG, WebP, BMP, GIF, TIFF, or JPEG 2000 image.";
inline constexpr std::string_view kPasteUnreadable = "The pasted image could not be read.";
inline constexpr std::string_view kPasteEmpty = "Paste a non-empty image.";

// The decoded image bytes, or one of the four sentences above.
Result<Bytes> check_pasted_image_data_url(std::string_view data_url);

}  // namespace qor::app::studio
