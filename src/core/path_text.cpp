#include "core/path_text.hpp"

#include <algorithm>
#include <optional>

namespace qor {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }
bool ends_token(char c) { return is_blank(c) || is_quote(c) || c == '<' || c == '>' || c == '|'; }

// The length of the typographic quote in UTF-8 that starts at i (‘ ’ ‚ “ ” „ ‹ › « »), or 0.
// Tools in a UTF-8 locale quote the paths in their messages so ("cannot stat ‘/a/b’").
std::size_t typographic_quote_at(std::string_view text, std::size_t i) {
  const std::string_view rest = text.substr(std::min(i, text.size()));
  if (rest.starts_with("\xC2\xAB") || rest.starts_with("\xC2\xBB")) return 2;
  if (rest.size() < 3 || rest[0] != '\xE2' || rest[1] != '\x80') return 0;
  switch (rest[2]) {
    case '\x98': case '\x99': case '\x9A': case '\x9C': case '\x9D': case '\x9E': case '\xB9': case '\xBA':
      return 3;
    default:
      return 0;
  }
}

bool typographic_quote_ends_at(std::string_view text, std::size_t i) {
  return (i >= 2 && typographic_quote_at(text, i - 2) == 2) || (i >= 3 && typographic_quote_at(text, i - 3) == 3);
}

// Punctuation that closes a sentence or a bracket rather than a path when it ends one.
bool is_trailing_punctuation(char c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?': case ')': case ']': case '}':
      return true;
    default:
      return false;
  }
}

// Bytes after which a "/" begins a path rather than continuing a word, a number or a URL.
bool leads_rooted_path(char c) {
  switch (c) {
    case '(': case '[': case '{': case '=': case ':': case ',': case ';': case '|':
      return true;
    default:
      return is_blank(c) || is_quote(c);
  }
}

bool iequals_ascii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::size_t token_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !ends_token(text[from]) && typographic_quote_at(text, from) == 0) ++from;
  return from;
}

// Where the path that begins at begin ends: at the quote that opened it (for a typographic one,
// the next typographic quote), else at the end of its token without trailing punctuation.
std::size_t path_end(std::string_view text, std::size_t begin) {
  if (begin > 0 && is_quote(text[begin - 1])) {
    if (std::size_t close = text.find(text[begin - 1], begin); close != std::string_view::npos) return close;
  }
  if (typographic_quote_ends_at(text, begin)) {
    for (std::size_t close = begin; close < text.size(); ++close) {
      if (typographic_quote_at(text, close) > 0) return close;
    }
  }
  std::size_t end = token_end(text, begin);
  while (end > begin + 1 && is_trailing_punctuation(text[end - 1])) --end;
  return end;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// What starts at i: a path (its span), a URL to step over (a span ending where the scan goes on,
// with path false), or nothing.
struct Found {
  Span span;
  bool path;
};

std::optional<Found> found_at(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  const char c = text[i];
  const bool word_start = i == 0 || !is_scheme_char(text[i - 1]);
  if (is_ascii_letter(c) && word_start) {
    std::size_t colon = i;
    while (colon < n && is_scheme_char(text[colon])) ++colon;
    // Schemes have two letters or more: "C:/" is a drive.
    if (colon - i >= 2 && colon + 1 < n && text[colon] == ':' && text[colon + 1] == '/') {
      if (iequals_ascii(text.substr(i, colon - i), "file")) return Found{{i, path_end(text, i)}, true};
      if (colon + 2 < n && text[colon + 2] == '/') return Found{{i, token_end(text, i)}, false};
    }
  }
  if (c == '\\' && i + 1 < n && text[i + 1] == '\\') return Found{{i, path_end(text, i)}, true};
  if (is_ascii_letter(c) && i + 2 < n && text[i + 1] == ':' && (text[i + 2] == '\\' || text[i + 2] == '/') &&
      (i == 0 || !is_ascii_alnum(text[i - 1]))) {
    return Found{{i, path_end(text, i)}, true};
  }
  if (c == '/' && i + 1 < n && !is_blank(text[i + 1]) &&
      (i == 0 || leads_rooted_path(text[i - 1]) || typographic_quote_ends_at(text, i))) {
    const std::size_t end = path_end(text, i);
    if (end - i >= 2) return Found{{i, end}, true};
  }
  return std::nullopt;
}

// Calls on_path for every path in text, left to right; stops when it returns false.
template <typename OnPath>
void scan_paths(std::string_view text, OnPath on_path) {
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Found> found = found_at(text, i);
    if (!found) {
      ++i;
      continue;
    }
    if (found->path && !on_path(found->span)) return;
    i = found->span.end;
  }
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
  bool found = false;
  scan_paths(text, [&](Span) {
    found = true;
    return false;
  });
  return found;
}

std::string redact_path_texts(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  scan_paths(text, [&](Span span) {
    out.append(text.substr(kept, span.begin - kept)).append(kPrivatePathText);
    kept = span.end;
    return true;
  });
  if (kept == 0) return std::string(text);
  out.append(text.substr(kept));
  return out;
}

}  // namespace qor
