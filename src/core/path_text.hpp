#pragma once
// Paths written as text, read the way POSIX reads them: only "/" separates, "\" is an ordinary
// character. Also the one reading of where a message names a path, so that texts shown to a user
// can be kept from revealing where private files live.
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// What stands in a text where a path was.
inline constexpr std::string_view kPrivatePathText = "[private path]";

// The path's names in order, without repeated separators, "." and a final separator, so that
// "/a//b/" and "/a/./b" give the same names. ".." is kept as a name for the caller to judge.
std::vector<std::string_view> path_components(std::string_view path);

// Where a text names a path, in either system's spelling:
// - a "file:" URL (any letter case), "file:" then "/", unless "file" ends a longer word;
// - two backslashes anywhere (a network or device path);
// - a drive form (an ASCII letter, ":", then "\" or "/") at the start or after a byte that is not
//   an ASCII letter or digit;
// - a "/"-rooted path: a "/" followed by anything but white space, at the start or after a blank,
//   a quote or backtick (typographic quotes such as ‘ “ „ « included), an opening bracket, "=",
//   ":", ",", ";" or "|".
// A URL of any other scheme with an authority ("https://host/...") is no path, and nothing in it
// is read as one. A path runs to the next white space, quote, backtick, "<", ">" or "|", without
// the sentence punctuation at its end (".,;:!?" and closing brackets); a path that follows a quote
// or backtick runs to the matching one (after a typographic quote, to the next one), spaces
// included. A "/"-rooted path is more than "/".
// Fractions, ratios and words such as "3/4", "16:9" or "and/or" are no paths.
bool contains_path_text(std::string_view text);

// text with every path that contains_path_text finds replaced by "[private path]".
std::string redact_path_texts(std::string_view text);

}  // namespace qor
