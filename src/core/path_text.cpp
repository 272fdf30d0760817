#include "core/path_text.hpp"

namespace qor {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "C:\" or "C:/" starting at i.
bool drive_form_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && is_ascii_letter(text[i]) && text[i + 1] == ':' &&
         (text[i + 2] == '\\' || text[i + 2] == '/');
}

// A "/" at i that begins an absolute POSIX path: at the start or after a separator a path
// commonly follows, and followed by something other than white space.
bool posix_root_at(std::string_view text, std::size_t i) {
  if (text[i] != '/' || i + 1 >= text.size() || is_blank(text[i + 1])) return false;
  if (i == 0) return true;
  const char before = text[i - 1];
  return is_blank(before) || before == '"' || before == '\'' || before == '(' || before == '=';
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool contains_path_text(std::string_view text) {
  if (text.find("\\\\") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (posix_root_at(text, i)) return true;
    // Texts shorter than three bytes cannot hold a drive form.
    if (drive_form_at(text, i) && (i == 0 || !is_ascii_alnum(text[i - 1]))) return true;
  }
  return false;
}

}  // namespace qor
