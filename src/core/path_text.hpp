#pragma once
// Paths written as text, read the way POSIX reads them: only "/" separates, "\" is an ordinary
// character.
#include <string_view>
#include <vector>

namespace qor {

// The path's names in order, without repeated separators, "." and a final separator, so that
// "/a//b/" and "/a/./b" give the same names. ".." is kept as a name for the caller to judge.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace qor
