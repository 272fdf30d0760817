/*
 * Keeps a record's declared keys, which of them are required, and the refusal texts built from
 * them. A field is known by its index in declared order, which Record also uses to pick its
 * reader.
 */
#include "core/json_record.hpp"

namespace qor::json::detail {

RecordShape::RecordShape(std::string name, RecordOptions options)
    : name_(std::move(name)), expected_("struct " + name_), options_(options) {}

void RecordShape::add(std::string key, bool required) {
  keys_.push_back(std::move(key));
  required_.push_back(required ? 1 : 0);
}

std::string RecordShape::expected_elements() const {
  return expected_ + " with " + std::to_string(keys_.size()) + " elements";
}

std::optional<std::size_t> RecordShape::find_any(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i;
  }
  return std::nullopt;
}

std::string RecordShape::unknown(std::string_view key) const { return unknown_field(key, keys_); }

std::optional<std::string> RecordShape::missing(const SeenFields& seen) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (required_[i] && !seen.test(i)) return missing_field(keys_[i]);
  }
  return std::nullopt;
}

// An index past the last field gives nullopt, so an overlong array lacks nothing here. With fields
// required, optional, required, an array of one element gives 2.
std::optional<std::size_t> RecordShape::first_required_from(std::size_t index) const {
  for (std::size_t i = index; i < required_.size(); ++i) {
    if (required_[i]) return i;
  }
  return std::nullopt;
}

std::vector<const Member*> RecordShape::members(const Object& object, MemberOrder order) const {
  std::vector<const Member*> out;
  out.reserve(object.size());
  for (const Member& m : object) out.push_back(&m);
  // The sort must be stable: repeated keys then stay in stored order, so under keep_last the later
  // value is read last and wins.
  if (order == MemberOrder::sorted) {
    std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  }
  return out;
}

std::string array_of_length(std::size_t n) { return "an array of length " + std::to_string(n); }

}  // namespace qor::json::detail
