#pragma once
// What a safetensors LoRA says about itself in its "__metadata__" member: the string members kept
// for display, the descriptive texts (name, version, base model, author, addresses, licence) and
// the candidate trigger words. Reading metadata never fails: what does not qualify is left out.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"

namespace qor::formats {

// The header member that holds the metadata rather than a tensor.
inline constexpr std::string_view kMetadataMember = "__metadata__";

struct SourceMetadata {
  json::Object metadata;  // the kept string members
  std::string name;
  std::string version;
  std::string base_model;
  std::string author;
  std::string source_url;   // an "https://" address, else empty
  std::string license_name;
  std::string license_url;  // an "https://" address, else empty
  std::vector<std::string> candidate_triggers;
  std::string trigger_source;  // "explicit-metadata", "training-tag-frequency" or "none"
};

// Everything above from the header member "__metadata__" (nullptr when absent; a value that is
// not an object reads as an empty one).
SourceMetadata read_source_metadata(const json::Value* metadata);

// Of the first 32 members in ascending name order (members left out still count), those whose
// value is a string of at most 1,024 bytes, whose name has at most 128 bytes, and where neither
// holds a control character. Not an object: an empty object.
json::Object sanitized_lora_metadata(const json::Value* metadata);

// The string value of the first key present with a string value, as stored.
std::optional<std::string> first_metadata_string(const json::Object& object, std::initializer_list<std::string_view> keys);

// For the keys in order, the first whose value is a string that, trimmed of Unicode white space,
// has 1 to max_bytes bytes and no control character: its trimmed text.
std::optional<std::string> bounded_metadata_text(const json::Object& object, std::initializer_list<std::string_view> keys,
                                                 std::size_t max_bytes);

struct TriggerCandidates {
  std::vector<std::string> candidates;  // at most 16, in the order found
  std::string source;
};

// From the explicit trigger keys, else from the training tag frequencies.
TriggerCandidates read_trigger_candidates(const json::Object& metadata, std::string_view metadata_name);

// Splits text at "," and line feeds, trims each piece, and appends the pieces of 1 to 256 bytes
// without control characters that were not seen before, while the list holds fewer than 16.
void add_trigger_candidates(std::string_view text, std::vector<std::string>& candidates, std::set<std::string>& seen);

// Only the Unicode letters (Alphabetic) and numbers (general category N) of the text, each
// replaced by its full lower-case mapping in the root locale.
std::string normalized_trigger_key(std::string_view text);

}  // namespace qor::formats
