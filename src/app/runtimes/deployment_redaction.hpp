#pragma once
// What every runtime command result passes through before it reaches the page: each deployment
// path becomes a grant (after its canonical form is proven to lie strictly inside a managed
// runtime root), package paths go, a deployment path that is no text goes, and so does every
// other text that is an absolute path, at any depth, as a member or as an array element, and
// every member whose key names a path. A text that names a path inside a sentence keeps the
// sentence, with "[private path]" where the path stood (qor::redact_path_texts).
#include <string_view>

#include "app/runtimes/launch_catalog.hpp"
#include "app/runtimes/runtime_tokens.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::app::runtimes {

// A drive letter, ":" and "\" or "/" at the start; two separators at the start (a network or
// device path); or, on this system, any text that begins with "/".
bool is_absolute_path_text(std::string_view text);

// Redacts value in place, depth first; the first failure ends the walk and leaves value partly
// changed (the caller drops it). Grants already issued stay until they expire.
Status redact_runtime_deployments(json::Value& value, const RuntimeRoots& roots, RuntimeDeploymentGrantStore& grants);

}  // namespace qor::app::runtimes
