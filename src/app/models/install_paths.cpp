/*
 * Maps manifest paths to installed ones and splits relative paths by plain text matching, without
 * touching the disk.
 */
#include "app/models/install_paths.hpp"

namespace qor::app::models {
namespace {

constexpr std::string_view kPayloadPrefix = "payload/";
constexpr std::string_view kLicensesPrefix = "licenses/";

}  // namespace

std::optional<std::string> install_relative_path(std::string_view manifest_path) {
  // "payload/" alone gives an empty path, not nullopt.
  if (manifest_path.starts_with(kPayloadPrefix)) return std::string(manifest_path.substr(kPayloadPrefix.size()));
  if (manifest_path.starts_with(kLicensesPrefix)) return std::string(manifest_path);
  return std::nullopt;
}

// Both parts are views into rel, which must outlive them; "a/b/c" gives "a/b" and "c".
SplitPath split_relative_path(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace qor::app::models
