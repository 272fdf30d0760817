#pragma once
// The small checks an intake contract's readers share: the tool asset inventory, numeric and
// integer defaults, the app-owned lists, utility media texts and counts, and the names of
// performance modes, video media modes and LoRA rank classes. Pure checks on parsed JSON values;
// an absent member is passed as nullptr. "Non-negative integer" means a JSON number written as an
// integer without a sign or fraction (16, not 16.0 or -1), as the JSON reader keeps it.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::formats::model_bundle {

// The "assets" member of a utility or control contract: an object of 1 to allowed_roles.size()
// members, looked at in byte order of their names, each an allowed role naming a distinct safe
// path relative to the payload. Returns the sorted set of "payload/" + path.
Result<std::set<std::string>> validate_tool_assets(const json::Value* assets,
                                                   std::span<const std::string_view> allowed_roles);

// An optional number within minimum..maximum (inclusive, finite): "tool default <name> must be
// numeric" or "tool default <name> is out of range".
Status read_tool_default_number(const json::Object& defaults, std::string_view name, double minimum, double maximum);

// An array equal, element by element, to expected: "<name> must be an array" or "<name> does not
// match the app-owned operation contract".
Status check_operation_contract(const json::Value* value, std::span<const std::string_view> expected,
                                std::string_view name);

// A required string of the utility media: "utility media <name> must be text".
Result<std::string> read_utility_media_text(const json::Object& media, std::string_view name);

// The required non-negative integer "maximumFaces" of the utility media.
Result<std::uint64_t> read_maximum_faces(const json::Object& media);

// A required non-negative integer of the video defaults within minimum..maximum: "portable video
// default <name> must be an integer" or "... is out of range".
Result<std::uint64_t> read_video_default_integer(const json::Object& defaults, std::string_view name,
                                                 std::uint64_t minimum, std::uint64_t maximum);

// False only for "burst", "balanced", "power_saver" and "sustained_high_performance".
bool is_unknown_performance_mode(std::string_view mode);

// True at the first element that is not "text-to-video" or "image-to-video", or repeats one in
// seen; every valid element is added to seen.
bool has_invalid_video_media_modes(const json::Array& elements, std::set<std::string>& seen);

// True at the first element that is not a non-negative integer from 1 to 1,024, or repeats one in
// seen; every valid element is added to seen.
bool has_invalid_rank_classes(const json::Array& elements, std::set<std::uint64_t>& seen);

// Whether every member name of the object is one of names.
bool has_only_members(const json::Object& object, std::span<const std::string_view> names);

}  // namespace qor::formats::model_bundle
