/*
 * Holds the reusable checks that the intake validators apply to single JSON members, from asset
 * paths and numeric defaults to lists of modes and ranks. The functions keep no state; the two
 * list checks record what they have met in a set owned by the caller. Most readers treat an absent
 * member and one of the wrong type alike, while the tool defaults accept absence. Messages carry
 * the member's name, so callers can pass them on unchanged.
 */
#include "formats/model/model_intake_blocks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/json_text.hpp"
#include "formats/archive/portable_path.hpp"

namespace qor::formats::model_bundle {
namespace {

// Measured before "payload/" is prepended, so the full path can reach 248 bytes.
constexpr std::size_t kMaxToolAssetPathBytes = 240;
constexpr std::uint64_t kMaxRankClass = 1024;
constexpr std::array<std::string_view, 4> kPerformanceModes = {"burst", "balanced", "power_saver",
                                                               "sustained_high_performance"};
constexpr std::array<std::string_view, 2> kVideoMediaModes = {"text-to-video", "image-to-video"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// Relative to the payload, without climbing out of it or naming a drive.
bool is_safe_tool_asset_path(std::string_view path) {
  // The caller adds "payload/" itself, so a path that already has it is refused; otherwise
  // "payload/a.bin" would become "payload/payload/a.bin". The backslash and colon tests keep out
  // Windows separators and drive names such as "C:".
  if (path.empty() || path.size() > kMaxToolAssetPathBytes || path.starts_with('/') ||
      path.starts_with("payload/") || path.find_first_of("\\:") != std::string_view::npos) {
    return false;
  }
  // Walks the segments between slashes. "models/a.bin" yields "models" and then "a.bin", where no
  // further slash ends the walk with success. "models//a.bin" and "models/" both yield an empty
  // segment and fail.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<std::set<std::string>> validate_tool_assets(const json::Value* assets,
                                                   std::span<const std::string_view> allowed_roles) {
  const json::Object* object = assets ? assets->if_object() : nullptr;
  if (!object) return fail("tool intake must declare an assets object");
  // Roles are distinct names from the allowed list, so an object with more members than that list
  // must contain something unsupported.
  if (object->empty() || object->size() > allowed_roles.size()) return fail("tool intake has an invalid asset inventory");

  std::vector<const json::Member*> members;
  // The pointers refer to members of the parsed object, which has to stay alive and unchanged
  // until the loop ends.
  for (const json::Member& m : *object) members.push_back(&m);
  // Sorting makes the first reported error independent of the order in which the file lists its
  // roles.
  std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });

  std::set<std::string> paths;
  for (const json::Member* m : members) {
    const std::string role = json::quote_for_message(m->key);
    if (std::find(allowed_roles.begin(), allowed_roles.end(), m->key) == allowed_roles.end()) {
      return fail("tool intake has an unsupported asset role " + role);
    }
    const std::string* path = m->value.if_string();
    if (!path) return fail("tool asset " + role + " must be a path");
    if (!is_safe_tool_asset_path(*path)) return fail("tool asset " + role + " must be a safe path relative to the package payload");
    std::string full = "payload/" + *path;
    QOR_CHECK(check_portable_payload_path(full));
    // Two different roles may not share a file; a failed insert means that the path was already
    // named.
    if (!paths.insert(std::move(full)).second) return fail("tool intake declares the same asset more than once");
  }
  return paths;
}

Status read_tool_default_number(const json::Object& defaults, std::string_view name, double minimum, double maximum) {
  const json::Value* value = defaults.find(name);
  // Absence is accepted here, unlike in the video integer reader below. The number itself is not
  // returned, so a caller that needs it must read it again.
  if (!value) return {};
  const std::optional<double> number = value->as_double();
  if (!number) return fail("tool default " + std::string(name) + " must be numeric");
  // NaN would slip through both comparisons, so finiteness is tested first.
  if (!std::isfinite(*number) || *number < minimum || *number > maximum) {
    return fail("tool default " + std::string(name) + " is out of range");
  }
  return {};
}

Status check_operation_contract(const json::Value* value, std::span<const std::string_view> expected,
                                std::string_view name) {
  const json::Array* array = value ? value->if_array() : nullptr;
  if (!array) return fail(std::string(name) + " must be an array");
  // The four-iterator form also compares lengths, so a missing or extra element fails. Order
  // counts too: for expected {a, b}, the list [b, a] is refused, and a non-string element never
  // matches.
  const bool same = std::equal(array->begin(), array->end(), expected.begin(), expected.end(),
                               [](const json::Value& element, std::string_view want) {
                                 const std::string* text = element.if_string();
                                 return text && *text == want;
                               });
  if (!same) return fail(std::string(name) + " does not match the app-owned operation contract");
  return {};
}

Result<std::string> read_utility_media_text(const json::Object& media, std::string_view name) {
  const json::Value* value = media.find(name);
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text) return fail("utility media " + std::string(name) + " must be text");
  return *text;
}

Result<std::uint64_t> read_maximum_faces(const json::Object& media) {
  const json::Value* value = media.find("maximumFaces");
  const std::uint64_t* count = value ? value->if_unsigned() : nullptr;
  if (!count) return fail("utility media maximumFaces must be a positive integer");
  return *count;
}

Result<std::uint64_t> read_video_default_integer(const json::Object& defaults, std::string_view name,
                                                 std::uint64_t minimum, std::uint64_t maximum) {
  const json::Value* value = defaults.find(name);
  const std::uint64_t* number = value ? value->if_unsigned() : nullptr;
  if (!number) return fail("portable video default " + std::string(name) + " must be an integer");
  // Both bounds are allowed values: for steps, 1 and 100 pass while 0 and 101 fail.
  if (*number < minimum || *number > maximum) {
    return fail("portable video default " + std::string(name) + " is out of range");
  }
  return *number;
}

bool is_unknown_performance_mode(std::string_view mode) { return !is_one_of(mode, kPerformanceModes); }

// An empty array yields false, so a caller that needs at least one mode must test for that itself.
bool has_invalid_video_media_modes(const json::Array& elements, std::set<std::string>& seen) {
  for (const json::Value& element : elements) {
    const std::string* mode = element.if_string();
    // The insert comes last, so an unknown mode is never recorded; its false result marks a
    // repeat.
    if (!mode || !is_one_of(*mode, kVideoMediaModes) || !seen.insert(*mode).second) return true;
  }
  return false;
}

bool has_invalid_rank_classes(const json::Array& elements, std::set<std::uint64_t>& seen) {
  for (const json::Value& element : elements) {
    const std::uint64_t* rank = element.if_unsigned();
    // For [16, 32, 16] the third element fails to insert and the result is true; 0 and 1025 fail
    // on range before they reach the set. As with the modes, an empty array passes.
    if (!rank || *rank < 1 || *rank > kMaxRankClass || !seen.insert(*rank).second) return true;
  }
  return false;
}

// Does not require that the names are present, and an empty object passes. Callers that need the
// full set also compare the member count.
bool has_only_members(const json::Object& object, std::span<const std::string_view> names) {
  return std::all_of(object.begin(), object.end(), [&](const json::Member& m) {
    return std::find(names.begin(), names.end(), m.key) != names.end();
  });
}

}  // namespace qor::formats::model_bundle
