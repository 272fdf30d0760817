/*
 * Decides by shape alone whether a name can belong to a baseline bundle: the index, an object
 * under its class and digest, or one of three receipt controls. It does not look at content.
 */
#include "formats/baseline/baseline_names.hpp"

#include <array>

namespace qor::formats {
namespace {

bool is_digest_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_baseline_entry_name(std::string_view name) {
  if (name == kBaselineIndexName) return true;
  std::array<std::string_view, 3> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t slash = name.find('/', start);
    // The first two parts must end at a slash and the third must not contain one: "objects/data"
    // fails at the second part, "objects/data/x/y" at the third.
    if ((i < 2) != (slash != std::string_view::npos)) return false;
    parts[i] = name.substr(start, i < 2 ? slash - start : name.npos);
    start = slash + 1;
  }
  if (parts[0] == "objects") return (parts[1] == "data" || parts[1] == "executable") && is_digest_text(parts[2]);
  if (parts[0] == "receipts")
    return is_digest_text(parts[1]) &&
           (parts[2] == "manifest.json" || parts[2] == "manifest.sig" || parts[2] == "publisher.pub");
  return false;
}

}  // namespace qor::formats
