#include "app/runtimes/deployment_redaction.hpp"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/path_text.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManagedRuntimeLabel = "Managed Runtime";

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool holds_absolute_path(const json::Value& value) {
  const std::string* text = value.if_string();
  return text && is_absolute_path_text(*text);
}

// The fully resolved path (realpath), or none when it cannot be resolved.
std::optional<fs::path> resolved_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// candidate lies below root and is not root itself, compared component by component.
bool strictly_inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *c != *r) return false;
  }
  return c != candidate.end();
}

Status redact_object(json::Object& object, const RuntimeRoots& roots, RuntimeDeploymentGrantStore& grants);

Status redact(json::Value& value, const RuntimeRoots& roots, RuntimeDeploymentGrantStore& grants) {
  if (json::Array* array = value.if_array()) {
    // A path is no more fit for the page as an element than as a member.
    std::erase_if(*array, holds_absolute_path);
    for (json::Value& element : *array) QOR_CHECK(redact(element, roots, grants));
    return {};
  }
  if (json::Object* object = value.if_object()) return redact_object(*object, roots, grants);
  // A sentence may name a path where it stands: the path goes, the sentence stays.
  if (std::string* text = value.if_string(); text && contains_path_text(*text)) *text = redact_path_texts(*text);
  return {};
}

Result<std::string> grant_for(const std::string& candidate, const RuntimeRoots& roots,
                              RuntimeDeploymentGrantStore& grants) {
  std::vector<fs::path> managed;
  for (const fs::path& root : {roots.store, roots.volume}) {
    if (auto resolved = resolved_path(root)) managed.push_back(std::move(*resolved));
  }
  if (managed.empty()) return fail("The managed runtime roots are unavailable.");
  auto deployment = resolved_path(candidate);
  if (!deployment) return fail("The managed runtime deployment is unavailable.");
  const bool inside =
      std::any_of(managed.begin(), managed.end(), [&](const fs::path& root) { return strictly_inside(*deployment, root); });
  if (!inside) return fail("The runtime manager returned a deployment outside its managed root.");
  return grants.issue_runtime_deployment_grant(std::move(*deployment));
}

Status redact_object(json::Object& object, const RuntimeRoots& roots, RuntimeDeploymentGrantStore& grants) {
  std::optional<std::string> candidate;
  if (const json::Value* deployment = object.find("deploymentPath"); deployment && deployment->if_string()) {
    candidate = *deployment->if_string();
  } else if (const json::Value* path = object.find("path"); path && holds_absolute_path(*path)) {
    candidate = *path->if_string();
  }
  if (candidate) {
    QOR_TRY(std::string token, grant_for(*candidate, roots, grants));
    object.take("deploymentPath");
    if (json::Value* path = object.find("path"); path && holds_absolute_path(*path)) {
      *path = json::Value(kManagedRuntimeLabel);
    }
    object.insert_or_assign("deploymentGrant", json::Value(std::move(token)));
  }
  // A deployment path that is no text grants nothing and may hide a path deeper down: it goes,
  // as a package path always does.
  object.take("deploymentPath");
  object.take("packagePath");
  json::Object kept;
  kept.reserve(object.size());
  for (json::Member& member : object) {
    // A key is shown as much as its value is; one that names a path has nothing to stand for.
    if (!holds_absolute_path(member.value) && !contains_path_text(member.key)) {
      kept.push_back(std::move(member.key), std::move(member.value));
    }
  }
  object = std::move(kept);

  std::vector<json::Member*> ordered;
  ordered.reserve(object.size());
  for (json::Member& member : object) ordered.push_back(&member);
  std::stable_sort(ordered.begin(), ordered.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (json::Member* member : ordered) QOR_CHECK(redact(member->value, roots, grants));
  return {};
}

}  // namespace

bool is_absolute_path_text(std::string_view text) {
  if (!text.empty() && text[0] == '/') return true;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return true;
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
}

Status redact_runtime_deployments(json::Value& value, const RuntimeRoots& roots, RuntimeDeploymentGrantStore& grants) {
  // A whole result that is a path has nowhere to be removed from: nothing of it stays.
  if (holds_absolute_path(value)) {
    value = json::Value();
    return {};
  }
  return redact(value, roots, grants);
}

}  // namespace qor::app::runtimes
