/*
 * Checks the text that names the text encoder's folder by size, encoding, shape and path rules, in
 * that order, then looks for a manifest path below that folder.
 */
#include "formats/model/model_text_encoder_dir.hpp"

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"

namespace qor::formats::model_bundle {

Status read_text_encoder_dir(std::string_view bytes, const std::set<std::string>& manifest_paths) {
  if (bytes.size() > kMaxTextEncoderDirBytes) return fail("text-encoder-dir.txt exceeds its allowed size");
  if (!is_valid_utf8(bytes)) return fail("text-encoder-dir.txt must be UTF-8");
  const std::string_view dir = trim_unicode_white_space(bytes);
  // Trimming has already dropped a final line break, so one found here stands between two lines.
  if (dir.empty() || dir.find('\n') != std::string_view::npos) {
    return fail("text-encoder-dir.txt must contain one relative directory");
  }
  if (!check_portable_payload_path(dir)) return fail("text-encoder-dir.txt must contain a safe relative directory");
  // Sorted paths below the folder, if any, begin at the first one not less than the prefix.
  const std::string prefix = "payload/" + std::string(dir) + "/";
  // For "enc" the prefix is "payload/enc/"; its last slash keeps "payload/enc2/a.bin" from
  // counting as a match.
  auto first = manifest_paths.lower_bound(prefix);
  if (first == manifest_paths.end() || !first->starts_with(prefix)) {
    return fail("text-encoder-dir.txt points to missing package directory " + json::quote_for_message(dir));
  }
  return {};
}

}  // namespace qor::formats::model_bundle
