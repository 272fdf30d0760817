/*
 * Validates saved-media names, the requests that carry them, and the headers of image and video
 * replies. The three request checks pass their name through validate_saved_image_name and build a
 * new object, so unknown members are dropped. Video replies enter at parse_video_range_response,
 * which picks the check by status; the 206 and 416 checks share parse_u64 and is_video_size.
 * Nothing is kept between calls.
 */
#include "app/engine/saved_media.hpp"

#include <array>

#include "core/text.hpp"

namespace qor::app::engine {
namespace {

// Counted in bytes after trimming, not in characters: 2048 bytes pass, 2049 are refused.
constexpr std::size_t kMaxSavedNameBytes = 2048;

constexpr const char* kSelectImage = "Select a valid saved image";
constexpr const char* kUnsafeName = "The saved image name is not a safe relative path";
constexpr const char* kSelectVideo = "Select a valid saved video";
constexpr const char* kChooseReviewed = "Choose whether to file or restore the image";
constexpr const char* kChoosePreview = "Choose Covered or Revealed";
constexpr const char* kUnsupportedImage = "AI Qor Studio did not return a supported image";
constexpr const char* kOversizedRange = "The local engine returned an oversized video range.";
constexpr const char* kInvalidComplete = "The local engine returned an invalid complete video response.";
constexpr const char* kOmittedRange = "The local engine omitted the video byte range.";
constexpr const char* kInvalidRange = "The local engine returned an invalid video byte range.";
constexpr const char* kInvalidSize = "The local engine returned an invalid video size.";
constexpr const char* kInvalidStatus = "The local engine returned an invalid video status.";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path segment the engine could read as something other than a plain name below its folder. A
// drive prefix ("C:") is refused too: the engine may resolve it as an absolute location.
bool is_unsafe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return true;
  // Only a letter with a colon right after it at the start of a segment counts: "a/C:x" is
  // refused, while "12:30" passes.
  return segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
}

// An unsigned decimal as the engine may write it: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One sign at most: "+5" gives 5, "+" alone is empty and gives nothing, and "++5" fails at the
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. With value 1844674407370955161 a
    // digit 5 still fits, giving the largest 64-bit number; a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_video_size(std::uint64_t total) { return total >= 1 && total <= kMaxVideoBytes; }

const std::string* string_member(const json::Value& request, std::string_view key) {
  // A missing member and one that is not a string both give null, so callers answer both with the
  // same sentence.
  const json::Value* v = request.find(key);
  return v ? v->if_string() : nullptr;
}

Status check_partial(std::optional<std::string_view> content_range, std::uint64_t body_length) {
  constexpr std::string_view kPrefix = "bytes ";
  // The prefix is matched exactly, case included; another unit gets the same sentence as a missing
  // header.
  if (!content_range || !content_range->starts_with(kPrefix)) return fail(kOmittedRange);
  std::string_view rest = content_range->substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(kInvalidRange);
  std::string_view range = rest.substr(0, slash);
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return fail(kInvalidRange);
  auto start = parse_u64(range.substr(0, dash));
  if (!start) return fail(kInvalidRange);
  auto end = parse_u64(range.substr(dash + 1));
  if (!end) return fail(kInvalidRange);
  auto total = parse_u64(rest.substr(slash + 1));
  if (!total) return fail(kInvalidSize);
  // end - start + 1 cannot overflow once start <= end and end < total.
  if (*start > *end || *end >= *total || !is_video_size(*total) || *end - *start + 1 != body_length) {
    return fail(kInvalidRange);
  }
  return {};
}

Status check_unsatisfiable(std::optional<std::string_view> content_range) {
  constexpr std::string_view kPrefix = "bytes */";
  if (!content_range || !content_range->starts_with(kPrefix)) return fail(kInvalidSize);
  auto total = parse_u64(content_range->substr(kPrefix.size()));
  if (!total || !is_video_size(*total)) return fail(kInvalidSize);
  return {};
}

}  // namespace

Result<std::string> validate_saved_image_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxSavedNameBytes) return fail(kSelectImage);
  // The loop below splits at "/" only, so a backslash is refused here rather than left inside a
  // segment.
  if (trimmed.front() == '/' || trimmed.find('\\') != std::string_view::npos ||
      trimmed.find('\0') != std::string_view::npos) {
    return fail(kUnsafeName);
  }
  std::size_t begin = 0;
  while (true) {
    std::size_t slash = trimmed.find('/', begin);
    // For "a/b.png" the segments are "a" and then "b.png", where npos as the length takes the
    // rest. "a//b" and "a/" each produce an empty segment and are refused.
    std::string_view segment = trimmed.substr(begin, slash == std::string_view::npos ? slash : slash - begin);
    if (is_unsafe_segment(segment)) return fail(kUnsafeName);
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return std::string(trimmed);
}

Result<std::string> validate_saved_video_name(std::string_view name) {
  // Errors from this step keep their image wording; only a wrong extension gets the video
  // sentence.
  QOR_TRY(std::string trimmed, validate_saved_image_name(name));
  constexpr std::string_view kExtension = ".mp4";
  // The size test must come first: for a three-byte name the subtraction would wrap and substr
  // would throw.
  if (trimmed.size() < kExtension.size() ||
      !ascii_iequals(std::string_view(trimmed).substr(trimmed.size() - kExtension.size()), kExtension)) {
    return fail(kSelectVideo);
  }
  return trimmed;
}

Result<json::Value> validate_delete_request(const json::Value& request) {
  const std::string* name = string_member(request, "name");
  if (!name) return fail(kSelectImage);
  QOR_TRY(std::string trimmed, validate_saved_image_name(*name));
  json::Object out;
  out.push_back("name", std::move(trimmed));
  return json::Value(std::move(out));
}

Result<json::Value> validate_review_request(const json::Value& request) {
  const std::string* name = string_member(request, "name");
  if (!name) return fail(kSelectImage);
  const json::Value* reviewed = request.find("reviewed");
  // Checked before the name's content, so this sentence wins when both are bad;
  // validate_preview_state_request checks the name first. It also guarantees the bool that is
  // dereferenced below.
  if (!reviewed || !reviewed->is_bool()) return fail(kChooseReviewed);
  QOR_TRY(std::string trimmed, validate_saved_image_name(*name));
  json::Object out;
  out.push_back("name", std::move(trimmed));
  out.push_back("reviewed", *reviewed->if_bool());
  return json::Value(std::move(out));
}

Result<json::Value> validate_preview_state_request(const json::Value& request) {
  const std::string* name = string_member(request, "name");
  if (!name) return fail(kSelectImage);
  QOR_TRY(std::string trimmed, validate_saved_image_name(*name));
  const std::string* state = string_member(request, "previewState");
  // Compared exactly, so "Covered" with a capital is refused.
  if (!state || (*state != "covered" && *state != "revealed")) return fail(kChoosePreview);
  json::Object out;
  out.push_back("name", std::move(trimmed));
  out.push_back("previewState", *state);
  return json::Value(std::move(out));
}

Result<std::string> check_engine_image_type(std::optional<std::string_view> content_type) {
  std::string_view text = content_type.value_or(std::string_view());
  // Drops parameters: "Image/PNG; q=1" becomes "image/png" after trimming and lowercasing. Without
  // a semicolon, find gives npos and the whole text stays.
  text = text.substr(0, text.find(';'));
  std::string type = ascii_lowercase(trim_unicode_white_space(text));
  static constexpr std::array<std::string_view, 3> kAccepted{"image/png", "image/jpeg", "image/webp"};
  for (std::string_view accepted : kAccepted) {
    if (type == accepted) return type;
  }
  return fail(kUnsupportedImage);
}

Status parse_video_range_response(int status, std::optional<std::string_view> content_range,
                                  std::uint64_t body_length) {
  // Comes before the status, so an oversized body gets this sentence whatever the status is.
  // Exactly 8,388,608 bytes still pass.
  if (body_length > kMaxVideoReplyBytes) return fail(kOversizedRange);
  switch (status) {
    case 200:
      // A 200 reply stands for the whole video, so a Content-Range header is a contradiction, even
      // an empty one.
      if (content_range || body_length == 0) return fail(kInvalidComplete);
      return {};
    // A valid range covers at least one byte, so an empty body fails here as well.
    case 206: return check_partial(content_range, body_length);
    // The body length is not passed on: beyond the limit above, a 416 reply may have a body of any
    // size.
    case 416: return check_unsatisfiable(content_range);
    default: return fail(kInvalidStatus);
  }
}

}  // namespace qor::app::engine
