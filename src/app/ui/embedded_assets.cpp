/*
 * Answers page requests from a table of Brotli-compressed files held in memory. serve maps the
 * path to a table key with resolve, decompresses that entry, works out its content type and, for
 * HTML, completes the security policy with the global script hashes. Unknown paths fall back to
 * the main page, so a lookup error means that page itself is absent. Nothing is cached: each
 * request decompresses its asset again.
 */
#include "app/ui/embedded_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "app/ui/content_security_policy.hpp"

namespace qor::app::ui {
namespace {

constexpr std::string_view kPageKey = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dot counts only after the last slash: "/v1.2/readme" has its dot at 3 and its slash at 5, so
// it has no extension. The result excludes the dot, and its case is kept.
std::string_view extension_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

// The prefix must be given in lower case; only the text is folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view content_type_for(std::string_view key, std::string_view bytes) {
  struct ByExtension {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<ByExtension, 6> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"png", "image/png"},
  }};
  // The extension wins over the content and is compared with case, so "PNG" matches no row and is
  // decided by the bytes below.
  const std::string_view extension = extension_of(key);
  for (const auto& t : kTypes) {
    if (t.extension == extension) return t.type;
  }
  // The eight bytes are the standard PNG signature.
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  std::string_view text = bytes;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  if (starts_with_ignoring_case(text, "<!doctype html") || starts_with_ignoring_case(text, "<html")) {
    return "text/html";
  }
  return "application/octet-stream";
}

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" is copied as it stands. In "a%20b"
    // the digits 2 and 0 give byte 32, and the skip of two plus the loop's own step lands on "b".
    // Output is not scanned again, so "%2541" becomes "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.served_size, '\0');
  // Goes in as the room available and comes back as the number of bytes written. A stream that
  // ends early therefore decodes successfully but with a smaller count, which the second half of
  // the test below catches.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.body.size(),
                                              reinterpret_cast<const std::uint8_t*>(asset.body.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that needs more room than recorded is refused by the decoder, never truncated.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.served_size) {
    return fail("Embedded asset " + std::string(asset.key) + " could not be decompressed.");
  }
  return out;
}

// Only the hashes are owned; the table is a view, so its entries must outlive this object.
EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedAsset> table,
                               std::vector<std::string> global_script_hashes)
    : table_(table), global_script_hashes_(std::move(global_script_hashes)) {}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view key) const {
  for (const auto& asset : table_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::string EmbeddedAssets::resolve(std::string_view request_path) const {
  // The slash is removed before decoding, so an encoded "%2F" at the end is not treated as a
  // trailing slash.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  // The exact key goes first, so a real file wins over a page of the same name. "/settings/" is
  // tried as "/settings", "/settings.html" and "/settings/index.html".
  for (std::string candidate : {key, key + ".html", key + "/index.html"}) {
    if (find(candidate)) return candidate;
  }
  // Returned without checking that the table holds it; serve makes that check.
  return std::string(kPageKey);
}

Result<ServedAsset> EmbeddedAssets::serve(std::string_view request_path,
                                          std::string_view configured_policy) const {
  ServedAsset served;
  served.key = resolve(request_path);
  const EmbeddedAsset* asset = find(served.key);
  if (!asset) return fail("The embedded front end has no page " + served.key + ".");
  QOR_TRY(served.body, decompress_asset(*asset));
  // Must follow decompression, because a file without a known extension is judged by its plain
  // leading bytes.
  served.content_type = content_type_for(served.key, served.body);
  if (served.content_type == "text/html") {
    served.content_security_policy =
        complete_content_security_policy(configured_policy, global_script_hashes_);
  }
  return served;
}

}  // namespace qor::app::ui
