#pragma once
// The text a PNG carries in an international text chunk (iTXt) under a keyword: how the tests
// read the generation record a saved image holds.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qor::test {

// The text of the first uncompressed iTXt chunk named keyword, or nothing (also for bytes that
// are no PNG, a chunk that runs past the end, or a compressed text).
inline std::optional<std::string> png_itxt(std::string_view png, std::string_view keyword) {
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return std::nullopt;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, png.data() + at, 4);
    length = ntohl(length);
    if (length > png.size() - at - 12) return std::nullopt;
    std::string_view kind = png.substr(at + 4, 4);
    std::string_view data = png.substr(at + 8, length);
    at += 12 + length;
    if (kind != "iTXt" || !data.starts_with(keyword) || data.size() <= keyword.size() + 2 || data[keyword.size()] != '\0') {
      continue;
    }
    // keyword NUL, compression flag, method, language NUL, translated keyword NUL, text
    std::string_view rest = data.substr(keyword.size() + 1);
    if (rest[0] != '\0') return std::nullopt;
    rest.remove_prefix(2);
    for (int field = 0; field < 2; ++field) {
      std::size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(nul + 1);
    }
    return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace qor::test
