#pragma once
// Where the files of a model package land inside its installed folder.
#include <optional>
#include <string>
#include <string_view>

namespace qor::app::models {

// The path of a manifest file inside the package folder: "payload/" + R gives R, a path under
// "licenses/" stays whole; any other path has none. The "/" separators are kept.
std::optional<std::string> install_relative_path(std::string_view manifest_path);

// The folder part of a "/"-separated relative path ("" for a bare name) and its last name.
struct SplitPath {
  std::string_view folder;
  std::string_view name;
};
SplitPath split_relative_path(std::string_view rel);

}  // namespace qor::app::models
