/*
 * Decodes, checks, trims and repairs UTF-8 held in string views, and tests identifiers byte by
 * byte against ASCII sets. Validation, trimming, prefix cutting and the URL check all rely on
 * next_code_point, so they agree on which bytes are valid. No state outlives a call. The decoder
 * moves the caller's position only on success, so a loop that meets a failure has to stop or step
 * over the bad bytes itself, as lossy_utf8 does. Returned views point into the caller's text and
 * must not outlive it.
 */
#include "core/text.hpp"

namespace qor {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
  // numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, C0/C1 (overlong), or F5..FF
  }
  // Subtracting cannot wrap, because pos is known to be below text.size() here.
  if (text.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six low bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    c = c << 6 | (b & 0x3f);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below its minimum 0x800;
  // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  pos += len;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs dominate; skip them without decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool is_control_char(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

std::string_view trim_unicode_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding through a copy keeps pos at the start of the first character that is not white
    // space.
    std::size_t next = pos;
    auto c = next_code_point(text, next);
    if (!c || !is_unicode_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    auto c = next_code_point(text, next);
    // The decoded character must reach exactly to end. With a space followed by a stray 0x80, the
    // step back lands on the space, but next is one short of end, so the stray byte is kept.
    if (!c || next != end || !is_unicode_white_space(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::optional<std::size_t> count_code_points(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t count = 0;
  for (char ch : text) {
    // In valid text each code point has exactly one byte that is not a continuation byte, so C3 A9
    // counts once.
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    if (!next_code_point(text, pos)) break;
  }
  return text.substr(0, pos);
}

namespace {

template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    // The callers check validity first, so a false result there means no match rather than
    // undecodable bytes.
    if (!c) return false;
    if (pred(*c)) return true;
  }
  return false;
}

}  // namespace

bool contains_control_char(std::string_view text) {
  return is_valid_utf8(text) && any_code_point(text, is_control_char);
}

bool contains_white_space(std::string_view text) {
  return is_valid_utf8(text) && any_code_point(text, is_unicode_white_space);
}

bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  if (!is_valid_utf8(text)) return false;
  // Tab and newline are both white space and control characters: trimming first accepts them at
  // the ends, while one left inside refuses the text.
  std::string_view trimmed = trim_unicode_white_space(text);
  return !trimmed.empty() && trimmed.size() <= max_bytes &&
         !any_code_point(trimmed, is_control_char);
}

bool is_kebab_id(std::string_view text, std::size_t max_bytes) {
  // The empty test has to come first, since front and back need at least one byte.
  if (text.empty() || text.size() > max_bytes || text.front() == '-' || text.back() == '-' ||
      text.find("--") != std::string_view::npos) {
    return false;
  }
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_ascii_word_id(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_lower_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

namespace {

// How many bytes at pos begin a well-formed sequence that ends too early or goes wrong: the
// maximal subpart that one replacement character stands for (at least one byte).
std::size_t invalid_prefix_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    // The narrowed ranges match what the decoder refuses after a complete sequence: overlong forms
    // after E0 and F0, surrogates after ED, values past U+10FFFF after F4. So E0 80 counts as two
    // separate bad bytes, not one run.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  // For E2 82 41 this stops at 2: one replacement covers E2 82, and 41 is then read as a character
  // of its own.
  std::size_t taken = 1;
  while (taken < len && pos + taken < text.size()) {
    const unsigned char b = byte(pos + taken);
    if (taken == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // The length is at least 1, so the loop advances even though the failed decode left pos where
    // it was.
    pos = start + invalid_prefix_length(text, start);
  }
  return out;
}

bool is_https_url(std::string_view text) {
  if (text.size() < 8 || text.size() > 2048 || !text.starts_with("https://")) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c || is_unicode_white_space(*c) || is_control_char(*c)) return false;
  }
  return true;
}


std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A to Z, so valid UTF-8 stays valid.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace qor
