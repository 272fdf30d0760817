#pragma once
// The embedded asset set and the lookup by which the web-view host serves the page's requests.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/embedded_asset_table.hpp"
#include "core/result.hpp"

namespace qor::app::ui {

// One response of the app's own origin.
struct ServedAsset {
  std::string key;           // the asset that answered
  std::string body;          // decompressed
  std::string content_type;  // "text/html", "text/javascript", "text/css", "image/png", ...
  // The completed policy for an HTML asset; empty for every other asset.
  std::string content_security_policy;
};

// The content type of a file: by its extension, else by its leading bytes.
std::string_view content_type_for(std::string_view key, std::string_view bytes);

// Decodes a request path: "%XX" becomes that byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view path);

class EmbeddedAssets {
 public:
  // global_script_hashes: CSP hash sources of scripts the shell injects into every page.
  EmbeddedAssets(std::span<const EmbeddedAsset> table, std::vector<std::string> global_script_hashes);

  std::span<const EmbeddedAsset> entries() const { return table_; }
  const std::vector<std::string>& global_script_hashes() const { return global_script_hashes_; }
  const EmbeddedAsset* find(std::string_view key) const;

  // The key that answers a request path: one trailing "/" removed, percent-decoded, "" meaning
  // "index.html", else one leading "/" dropped; then the key, the key + ".html", the key +
  // "/index.html", and finally "/index.html", so an unknown path yields the page.
  std::string resolve(std::string_view request_path) const;

  // The asset that answers the request, decompressed, with its content type and, for HTML, the
  // configured policy completed with the global script hashes. A missing page or a body that does
  // not decompress to its recorded size is a build fault, reported as an error.
  Result<ServedAsset> serve(std::string_view request_path, std::string_view configured_policy) const;

 private:
  std::span<const EmbeddedAsset> table_;
  std::vector<std::string> global_script_hashes_;
};

// The file's bytes. Errors: "Embedded asset <key> could not be decompressed.".
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace qor::app::ui
