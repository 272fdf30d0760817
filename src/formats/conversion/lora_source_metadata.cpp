/*
 * Turns the free-form metadata of a LoRA header into bounded text fields and a list of suggested
 * trigger words. Absent metadata, or metadata that is not an object, is read as an empty object,
 * so nothing here fails: a value that is unusable is passed over or left empty. The display name
 * is found first because the trigger search may compare tags with it. Trigger words come from
 * explicit keys when those yield any, and otherwise from the training tag frequencies, with one
 * list and one set of seen words carried through the whole search.
 */
#include "formats/conversion/lora_source_metadata.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/json_reader.hpp"
#include "core/text.hpp"

namespace qor::formats {
namespace {

// Counts members before unsuitable ones are dropped, so the sanitized copy can hold fewer.
constexpr std::size_t kKeptMembers = 32;
constexpr std::size_t kMaxValueBytes = 1024;
constexpr std::size_t kMaxMetadataKeyBytes = 128;
constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxCandidateBytes = 256;
// The tag frequencies are header text, so they nest no deeper than the header may.
constexpr std::size_t kMaxTagDepth = 128;
constexpr std::string_view kHttps = "https://";

// A function-local static, so the references handed out by object_or_empty stay valid.
const json::Object& empty_object() {
  static const json::Object empty;
  return empty;
}

const json::Object& object_or_empty(const json::Value* value) {
  const json::Object* object = value ? value->if_object() : nullptr;
  return object ? *object : empty_object();
}

// Members in ascending byte order of their names.
std::vector<const json::Member*> sorted_members(const json::Object& object) {
  std::vector<const json::Member*> out;
  out.reserve(object.size());
  for (const json::Member& m : object) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  return out;
}

std::string https_or_empty(std::optional<std::string> text) {
  return text && text->starts_with(kHttps) ? std::move(*text) : std::string();
}

// Takes numbers beyond the decimal digits too, such as U+00B2, superscript two, which is in the
// OTHER_NUMBER category.
bool is_letter_or_number(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The macro does not check its input, so c must be a valid code point.
void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buffer, n, c);
  out.append(buffer, static_cast<std::size_t>(n));
}

// The full lower-case mapping of one code point, which may be several.
void append_lower(std::string& out, UChar32 c) {
  UChar source[U16_MAX_LENGTH];
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, c);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  // n counts UTF-16 units, not code points, so the loop joins surrogate pairs again: U+10400
  // lowers to U+10428, which takes two units.
  for (std::int32_t i = 0; i < n;) {
    UChar32 mapped;
    U16_NEXT(lower, i, n, mapped);
    append_utf8(out, mapped);
  }
}

// One dataset of the tag frequencies: the first rule that applies gives its candidate.
void add_dataset_candidate(std::string_view dataset, const json::Object& tags, std::string_view name_key,
                           std::vector<std::string>& candidates, std::set<std::string>& seen) {
  // The split is at the first underscore, so "10_blue_hat" gives the repeats "10" and the concept
  // "blue_hat". The concept counts only if it is also one of the dataset's tags.
  const std::size_t underscore = dataset.find('_');
  if (underscore != std::string_view::npos) {
    const std::string_view repeats = dataset.substr(0, underscore);
    const std::string_view concept_name = dataset.substr(underscore + 1);
    if (std::all_of(repeats.begin(), repeats.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        !concept_name.empty() && tags.contains(concept_name)) {
      add_trigger_candidates(concept_name, candidates, seen);
      return;
    }
  }
  // A dataset with a single tag offers that tag, whatever the dataset is called.
  if (tags.size() == 1) {
    add_trigger_candidates(tags.begin()->key, candidates, seen);
    return;
  }
  // Without this, a tag made of punctuation alone, whose key is also empty, would match a missing
  // name.
  if (name_key.empty()) return;
  // Sorted, so that when several tags reduce to the same key the choice does not depend on their
  // order in the text.
  for (const json::Member* tag : sorted_members(tags)) {
    if (normalized_trigger_key(tag->key) == name_key) {
      add_trigger_candidates(tag->key, candidates, seen);
      return;
    }
  }
}

}  // namespace

json::Object sanitized_lora_metadata(const json::Value* metadata) {
  json::Object out;
  const json::Object& object = object_or_empty(metadata);
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const json::Member& m : object) members.push_back(&m);
  // Only the first 32 names need to be in order, hence the partial sort. A member rejected below
  // is not replaced by the 33rd.
  const std::size_t kept = std::min(members.size(), kKeptMembers);
  std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(kept), members.end(),
                    [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (std::size_t i = 0; i < kept; ++i) {
    const json::Member& m = *members[i];
    const std::string* value = m.value.if_string();
    if (!value || value->size() > kMaxValueBytes || m.key.size() > kMaxMetadataKeyBytes || contains_control_char(m.key) ||
        contains_control_char(*value)) {
      continue;
    }
    out.push_back(m.key, *value);
  }
  return out;
}

// The first key holding a string wins, even an empty one; a value of another type is passed over.
std::optional<std::string> first_metadata_string(const json::Object& object,
                                                 std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* value = object.find(key);
    if (value && value->is_string()) return *value->if_string();
  }
  return std::nullopt;
}

// Unlike first_metadata_string, a string that fails the bound does not end the search, and the
// next key is tried. The bound is tested on the text before trimming.
std::optional<std::string> bounded_metadata_text(const json::Object& object, std::initializer_list<std::string_view> keys,
                                                 std::size_t max_bytes) {
  for (std::string_view key : keys) {
    const json::Value* value = object.find(key);
    const std::string* text = value ? value->if_string() : nullptr;
    if (text && is_bounded_text(*text, max_bytes)) return std::string(trim_unicode_white_space(*text));
  }
  return std::nullopt;
}

// Splits on commas and newlines, so "cat, dog,,cat" adds "cat" and "dog". Duplicates are found by
// exact bytes after trimming, and "Cat" counts as different from "cat". Since seen is shared
// between calls, a word found under one key is not added again under another.
void add_trigger_candidates(std::string_view text, std::vector<std::string>& candidates, std::set<std::string>& seen) {
  std::size_t start = 0;
  // start may equal the size, as after a trailing comma; that pass sees an empty piece and skips
  // it. The last pass sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(",\n", start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view piece = trim_unicode_white_space(text.substr(start, stop - start));
    start = stop + 1;
    if (piece.empty() || piece.size() > kMaxCandidateBytes || contains_control_char(piece)) continue;
    if (!seen.emplace(piece).second) continue;
    // Past 16 candidates the remaining pieces are still walked but no longer added.
    if (candidates.size() < kMaxCandidates) candidates.emplace_back(piece);
  }
}

// Reduces text to lower-case letters and numbers so that spacing and punctuation do not matter in
// a comparison: "My Char-01" and "my_char01" both become "mychar01".
std::string normalized_trigger_key(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z')) {
        out += static_cast<char>(byte);
      } else if (byte >= 'A' && byte <= 'Z') {
        out += ascii_lower(static_cast<char>(byte));
      }
      continue;
    }
    const std::optional<char32_t> c = next_code_point(text, pos);
    if (!c) {
      ++pos;  // not UTF-8: neither letter nor number
      continue;
    }
    if (is_letter_or_number(static_cast<UChar32>(*c))) append_lower(out, static_cast<UChar32>(*c));
  }
  return out;
}

TriggerCandidates read_trigger_candidates(const json::Object& metadata, std::string_view metadata_name) {
  TriggerCandidates out;
  std::set<std::string> seen;
  // All of these keys contribute, in this order; finding words under one does not stop the search.
  for (std::string_view key : {"modelspec.trigger_phrase", "modelspec.trigger", "trigger", "trigger_word",
                               "trigger_words", "ss_trigger_words"}) {
    const json::Value* value = metadata.find(key);
    if (value && value->is_string()) add_trigger_candidates(*value->if_string(), out.candidates, seen);
  }
  if (!out.candidates.empty()) {
    out.source = "explicit-metadata";
    return out;
  }
  // The frequencies are JSON text inside a string value, so they are parsed a second time. Text
  // that does not parse to an object yields no candidates and no error.
  const json::Value* frequencies = metadata.find("ss_tag_frequency");
  if (frequencies && frequencies->is_string()) {
    json::ParseOptions options;
    options.max_depth = kMaxTagDepth;
    auto parsed = json::parse(*frequencies->if_string(), options);
    if (parsed && parsed->is_object()) {
      const std::string name_key = normalized_trigger_key(metadata_name);
      // Datasets are visited in name order, which fixes the order of the candidates and which ones
      // survive the limit of 16. One that is not an object is skipped.
      for (const json::Member* dataset : sorted_members(*parsed->if_object())) {
        if (const json::Object* tags = dataset->value.if_object()) {
          add_dataset_candidate(dataset->key, *tags, name_key, out.candidates, seen);
        }
      }
    }
  }
  out.source = out.candidates.empty() ? "none" : "training-tag-frequency";
  return out;
}

SourceMetadata read_source_metadata(const json::Value* metadata) {
  SourceMetadata out;
  const json::Object& raw = object_or_empty(metadata);
  out.metadata = sanitized_lora_metadata(metadata);
  // Looks in the sanitized copy, so a title that was dropped there, for its length or its place in
  // the order, counts as absent. The fields below search the raw metadata instead.
  out.name = first_metadata_string(out.metadata, {"modelspec.title", "ss_output_name", "name"}).value_or("");
  TriggerCandidates triggers = read_trigger_candidates(raw, out.name);
  out.candidate_triggers = std::move(triggers.candidates);
  out.trigger_source = std::move(triggers.source);
  out.version = bounded_metadata_text(raw, {"modelspec.version", "version"}, 64).value_or("");
  out.base_model = bounded_metadata_text(raw,
                                         {"modelspec.architecture", "ss_base_model_version", "ss_sd_model_name",
                                          "base_model"},
                                         256)
                       .value_or("");
  out.author =
      bounded_metadata_text(raw, {"modelspec.author", "modelspec.creator", "author", "creator"}, 160).value_or("");
  // The scheme is tested after a key has been chosen: if "modelspec.source" holds acceptable text
  // that is not https, the field is left empty and "modelspec.url" is not tried.
  out.source_url = https_or_empty(
      bounded_metadata_text(raw, {"modelspec.source", "modelspec.url", "source_url", "source"}, 2048));
  out.license_name = bounded_metadata_text(raw,
                                           {"modelspec.license_name", "modelspec.license", "license_name", "license"},
                                           160)
                         .value_or("");
  out.license_url = https_or_empty(bounded_metadata_text(raw, {"modelspec.license_url", "license_url"}, 2048));
  return out;
}

}  // namespace qor::formats
