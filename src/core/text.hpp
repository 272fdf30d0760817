#pragma once
// Text helpers over UTF-8 held in std::string / std::string_view.
//
// White space is the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// A control character is U+0000..U+001F or U+007F..U+009F.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes the code point that starts at text[pos] and advances pos past it; nothing (pos
// unchanged) when the bytes there are not strict UTF-8 or pos is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_unicode_white_space(char32_t c);
bool is_control_char(char32_t c);

// Removes leading / trailing white space. Trimming stops at a byte that is not valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space_start(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);

// Empty or only white space.
bool is_blank(std::string_view text);

// Number of code points, or nothing when the text is not valid UTF-8.
std::optional<std::size_t> count_code_points(std::string_view text);

// The first `count` code points of text (all of it when it has fewer), never splitting one. Stops
// early at a byte that is not valid UTF-8; lossy_utf8 first when the text may hold some.
std::string_view first_code_points(std::string_view text, std::size_t count);

// True when the text is valid UTF-8 and holds a control character anywhere.
bool contains_control_char(std::string_view text);
bool contains_white_space(std::string_view text);

// Valid UTF-8 whose trimmed form is 1 to max_bytes bytes and holds no control character.
// Only the trimmed text is checked for control characters (the trimmed ends are white space).
bool is_bounded_text(std::string_view text, std::size_t max_bytes);

// 1 to max_bytes of "a"-"z", "0"-"9" and "-", with no "-" first or last and no "--".
bool is_kebab_id(std::string_view text, std::size_t max_bytes);

// 1 to max_bytes bytes, each an ASCII letter, a digit, "_" or "-".
bool is_ascii_word_id(std::string_view text, std::size_t max_bytes);

// 1 to 64 bytes, each an ASCII letter, a digit, "+", "-", "." or "_".
bool is_version_text(std::string_view text);

// 1 to max_bytes bytes, each one of "a"-"z", "0"-"9", "-", "." and "_" (no upper case).
bool is_lower_identifier(std::string_view text, std::size_t max_bytes);

// The text with every maximal run of bytes that cannot begin valid UTF-8 (as is_valid_utf8 reads
// it) replaced by one U+FFFD, so that names from the file system can be shown as text.
std::string lossy_utf8(std::string_view text);

// 8 to 2048 bytes of valid UTF-8 beginning with "https://" (lower case), with no white space and
// no control character anywhere. Nothing else about the URL is examined.
bool is_https_url(std::string_view text);

// ASCII-only case helpers: bytes outside "A"-"Z" / "a"-"z" are left as they are.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qor
