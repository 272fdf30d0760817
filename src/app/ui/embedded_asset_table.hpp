#pragma once
// The front end as compiled into the program: one entry per file, stored Brotli-compressed.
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

}  // namespace qor::app::ui
