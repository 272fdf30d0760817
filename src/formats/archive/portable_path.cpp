/*
 * Refuses payload paths that are absolute, step through "." or "..", or use names Windows does not
 * accept. check_portable_payload_path tests the whole path, splits it at "/", then judges the
 * segments in two passes; the first refusal ends the check and quotes the path.
 */
#include "formats/archive/portable_path.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace qor::formats {
namespace {

constexpr std::size_t kMaxSegmentBytes = 255;
constexpr std::string_view kForbiddenSegmentChars = "<>:\"|?*";

bool is_portable_segment(std::string_view segment) {
  // back needs a non-empty segment, which the caller's first pass ensures.
  if (segment.size() > kMaxSegmentBytes || segment.back() == ' ' || segment.back() == '.') return false;
  for (std::size_t pos = 0; pos < segment.size();) {
    std::optional<char32_t> c = next_code_point(segment, pos);
    if (!c || is_control_char(*c)) return false;
    // Without the ASCII test the narrowing cast could turn U+013C into "<".
    if (*c < 0x80 && kForbiddenSegmentChars.find(static_cast<char>(*c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_reserved_windows_device(std::string_view segment) {
  // Compared in place, letter case ignored: manifests hold thousands of segments.
  const std::string_view stem = segment.substr(0, segment.find('.'));
  auto is = [&](std::string_view name) {
    if (stem.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (ascii_lower(stem[i]) != ascii_lower(name[i])) return false;
    }
    return true;
  };
  // The stem ends at the first dot, so "nul.tar.gz" is reserved, while "COM0" and "console" are
  // not.
  if (stem.size() == 3) return is("CON") || is("PRN") || is("AUX") || is("NUL");
  return stem.size() == 4 && (is("COM") || is("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

Status check_portable_payload_path(std::string_view path) {
  auto refuse = [path](std::string_view why) { return fail(std::string(why) + json::quote_for_message(path)); };
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\\') != std::string_view::npos ||
      (path.size() > 1 && path[1] == ':')) {
    return refuse("unsafe absolute or non-portable path ");
  }
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // Empty pieces are kept on purpose: "a//b" and "a/" each yield one, which the next loop
    // refuses.
    segments.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A full pass of its own, so "a?/.." is reported as unsafe before "a?" is found non-portable.
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return refuse("unsafe path segment in ");
  }
  for (std::string_view segment : segments) {
    if (!is_portable_segment(segment)) return refuse("non-portable Windows path segment in ");
    if (is_reserved_windows_device(segment)) return refuse("reserved Windows path segment in ");
  }
  return {};
}

}  // namespace qor::formats
