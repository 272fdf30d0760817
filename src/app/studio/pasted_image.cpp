/*
 * Screens a pasted data URL from the cheapest test to the dearest: total length, the header before
 * the first comma, the Base64 after it, then the decoded size. Each failure returns one fixed
 * sentence.
 */
#include "app/studio/pasted_image.hpp"

#include <string>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace qor::app::studio {
namespace {

constexpr std::string_view kHeaders[] = {
    "data:image/png;base64",  "data:image/jpeg;base64", "data:image/webp;base64", "data:image/bmp;base64",
    "data:image/x-ms-bmp;base64", "data:image/gif;base64", "data:image/tiff;base64", "data:image/jp2;base64",
    "data:image/jpx;base64",  "data:image/j2k;base64",
};

// Compared whole, ASCII letters without regard to case; nothing trimmed, no parameter skipped.
bool accepted_header(std::string_view header) {
  for (std::string_view known : kHeaders) {
    if (ascii_iequals(header, known)) return true;
  }
  return false;
}

}  // namespace

Result<Bytes> check_pasted_image_data_url(std::string_view data_url) {
  // By its length alone, before anything is copied or decoded.
  if (data_url.size() > kMaxPastedTextBytes) return fail(std::string(kUploadTooLarge));
  // In "data:image/png;base64,AAAA" the comma is at 21, so characters 0 to 20 are the header and
  // decoding starts at 22.
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos || comma == 0) return fail(std::string(kPasteKinds));
  if (!accepted_header(data_url.substr(0, comma))) return fail(std::string(kPasteKinds));
  auto decoded = base64_decode(data_url.substr(comma + 1));
  if (!decoded) return fail(std::string(kPasteUnreadable));
  if (decoded->empty()) return fail(std::string(kPasteEmpty));
  // The length test alone does not enforce this limit: after a 22-character PNG prefix, 69,905,300
  // Base64 characters still fit and decode to 52,428,975 bytes.
  if (decoded->size() > kMaxUploadImageBytes) return fail(std::string(kUploadTooLarge));
  return std::move(decoded).value();
}

}  // namespace qor::app::studio
