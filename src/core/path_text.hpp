#pragma once
// Paths written as text, read the way POSIX reads them: only "/" separates, "\" is an ordinary
// character. Also the one test for whether a message names a path at all.
#include <string_view>
#include <vector>

namespace qor {

// The path's names in order, without repeated separators, "." and a final separator, so that
// "/a//b/" and "/a/./b" give the same names. ".." is kept as a name for the caller to judge.
std::vector<std::string_view> path_components(std::string_view path);

// True when a message names a file-system path, in either system's spelling: two backslashes
// anywhere; a drive form (an ASCII letter, ":", then "\" or "/") at the start or after a byte that
// is not an ASCII letter or digit; or a "/"-rooted path (a "/" followed by anything but white
// space) at the start or after a blank, a quote, "(" or "=". Texts shown to a user are checked with
// it before they can reveal where private files live.
bool contains_path_text(std::string_view text);

}  // namespace qor
