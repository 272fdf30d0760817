#pragma once
// The front end as compiled into the program: one entry per served file, stored
// Brotli-compressed, and the bridge script the shell injects into the page.
#include <cstddef>
#include <span>
#include <string_view>

namespace qor::app::ui {

struct EmbeddedAsset {
  std::string_view key;       // the request path, beginning with "/"
  std::string_view body;      // the file, Brotli-compressed (RFC 7932)
  std::size_t served_size = 0;  // the file's size once decompressed
};

// The table generated from the built front end at build time (web/tools/embed-assets.mjs).
std::span<const EmbeddedAsset> embedded_asset_table();

// The page's bridge script as the web build wrote it (web/src/injected; never served, the shell
// injects it), and the Content-Security-Policy hash source of exactly those bytes, computed when
// they were embedded. Kept uncompressed: it is small and handed to the web view whole.
struct InjectedScript {
  std::string_view text;
  std::string_view csp_hash;  // "'sha256-<base64>'"
};
InjectedScript injected_bridge_script();

}  // namespace qor::app::ui
