/*
 * Walks a JSON value and its declared shape side by side and stops at the first mismatch.
 * check_shape judges one value and descends into lists and maps; check_record judges the members
 * of a map and hands each declared one back to check_shape, so the two call each other down the
 * tree while the path grows by one step per level. check_answer and check_event start the walk and
 * wrap its failure in a sentence that names the command or the event.
 */
#include "testhooks/answer_check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_text.hpp"

namespace qor::testhooks {
namespace {

using app::shell::ArgShape;
using app::shell::ArgType;
using app::shell::RecordShape;
using app::shell::Shape;
using app::shell::table::shape_of;

Status breaks(std::string_view path, const json::Value& value, std::string_view expected) {
  return fail(std::string(path) + " is " + json::describe(value) + ", not " + std::string(expected));
}

// Compares whole words between the bars, so a part of a choice does not match. With "open|closed"
// and "closed", the bar is at 4, "open" differs, five characters are dropped, and the rest, now
// without a bar, matches. On the last word bar is npos, and substr then takes all that is left.
bool is_choice(std::string_view choices, std::string_view word) {
  while (true) {
    const std::size_t bar = choices.find('|');
    if (choices.substr(0, bar) == word) return true;
    if (bar == std::string_view::npos) return false;
    choices.remove_prefix(bar + 1);
  }
}

// The shape of one value of a list or a map.
Shape item_shape(const Shape& container) {
  // A Shape names its item type but has no place for the item type of an inner list, so that one
  // is derived from the record: with a record name the inner list holds that record, without one
  // it holds any values.
  if (container.item != ArgType::list) return shape_of(container.item, container.record);
  return shape_of(ArgType::list, container.record, container.record.empty() ? ArgType::any : ArgType::record);
}

// A record's members, those of the record it builds on first.
Status collect_members(std::string_view name, std::vector<const ArgShape*>& members, int depth = 0) {
  const RecordShape* record = app::shell::find_record(name);
  if (!record) return fail("the table holds no record " + std::string(name));
  // The first call has depth 0, so a chain of nine records passes and a tenth level fails. This
  // bound is what ends the recursion when a record reaches itself through its bases.
  if (depth > 8) return fail("the record " + std::string(name) + " builds on itself");
  if (!record->base.empty()) QOR_CHECK(collect_members(record->base, members, depth + 1));
  for (const ArgShape& field : record->fields) members.push_back(&field);
  return {};
}

}  // namespace

Status check_record(std::string_view name, const json::Value& value, std::string_view path) {
  const RecordShape* record = app::shell::find_record(name);
  if (!record) return fail(std::string(path) + " names the record " + std::string(name) + ", which the table lacks");
  const json::Object* object = value.if_object();
  if (!object) return breaks(path, value, "a map (" + std::string(name) + ")");
  std::vector<const ArgShape*> members;
  // The list includes the inherited members, so a member declared by a base counts as declared in
  // the check for unknown members below.
  QOR_CHECK(collect_members(name, members));
  // An open record may carry members it does not declare; its declared ones are still checked in
  // the second loop. For a closed record, an undeclared member is reported before a missing or
  // ill-typed one.
  if (!record->open) {
    for (const json::Member& member : *object) {
      bool declared = false;
      for (const ArgShape* field : members) declared = declared || field->key == member.key;
      if (!declared) {
        return fail(std::string(path) + "." + member.key + " is a member that " + std::string(name) +
                    " does not declare");
      }
    }
  }
  for (const ArgShape* field : members) {
    const std::string at = std::string(path) + "." + std::string(field->key);
    const json::Value* found = object->find(field->key);
    if (!found) {
      // Optional covers absence only. A member that is present with the value null still goes
      // through check_shape, which accepts null just for a nullable, any or none shape.
      if (field->optional) continue;
      return fail(at + " is missing: " + std::string(name) + " declares it");
    }
    QOR_CHECK(check_shape(field->shape, *found, at));
  }
  return {};
}

Status check_shape(const Shape& shape, const json::Value& value, std::string_view path) {
  // Null is settled before the switch, so a null that reaches a case below belongs to a shape that
  // does not allow it and fails there as a wrong type.
  if (value.is_null() && (shape.nullable || shape.type == ArgType::any || shape.type == ArgType::none)) return {};
  switch (shape.type) {
    case ArgType::any:
      return {};
    case ArgType::none:
      return breaks(path, value, "null");
    case ArgType::string: {
      const std::string* text = value.if_string();
      if (!text) return breaks(path, value, "a string");
      // A shape without choices accepts any string, the empty one included.
      if (!shape.choices.empty() && !is_choice(shape.choices, *text)) {
        return breaks(path, value, "one of " + std::string(shape.choices));
      }
      return {};
    }
    case ArgType::boolean:
      return value.is_bool() ? Status{} : breaks(path, value, "a boolean");
    case ArgType::number:
      return value.is_number() ? Status{} : breaks(path, value, "a number");
    case ArgType::u32: {
      const std::uint64_t* whole = value.if_unsigned();
      // The bound is inclusive: 4294967295 passes and 4294967296 breaks.
      return whole && *whole <= 0xFFFFFFFFu ? Status{} : breaks(path, value, "an integer from 0 to 4294967295");
    }
    case ArgType::string_list:
      // Rewritten as a list of strings, so the list case below does the work and a failure names
      // the index of the bad element.
      return check_shape(shape_of(ArgType::list, {}, ArgType::string), value, path);
    case ArgType::record:
      return check_record(shape.record, value, path);
    case ArgType::list: {
      const json::Array* items = value.if_array();
      if (!items) return breaks(path, value, "a sequence");
      const Shape item = item_shape(shape);
      for (std::size_t index = 0; index < items->size(); ++index) {
        // The index becomes part of the path: the second element of "answer" is checked as
        // "answer[1]", and a record inside it extends that to "answer[1].key".
        QOR_CHECK(check_shape(item, (*items)[index], std::string(path) + "[" + std::to_string(index) + "]"));
      }
      return {};
    }
    case ArgType::map: {
      const json::Object* object = value.if_object();
      if (!object) return breaks(path, value, "a map");
      const Shape item = item_shape(shape);
      for (const json::Member& member : *object) {
        QOR_CHECK(check_shape(item, member.value, std::string(path) + "[" + json::quote_for_message(member.key) + "]"));
      }
      return {};
    }
  }
  // The cases above all return, so a new ArgType needs a case of its own; without one its values
  // pass here.
  return {};
}

Status check_answer(const app::shell::CommandShape& command, const json::Value& answer) {
  // Relies on the default path, so the place named in the failure starts with "answer".
  auto checked = check_shape(command.result, answer);
  if (checked) return {};
  return fail("The answer of " + std::string(command.name) + " breaks its record: " + checked.error().message + ".");
}

Status check_event(std::string_view event, std::string_view payload_json) {
  // The name is looked up before the payload is parsed, so an undeclared event is reported as such
  // even when its payload is not valid JSON.
  const auto events = app::shell::event_table();
  const auto declared = std::find_if(events.begin(), events.end(), [&](const auto& shape) { return shape.name == event; });
  if (declared == events.end()) return fail("The event " + std::string(event) + " is not in the event table.");
  auto payload = json::parse(payload_json);
  if (!payload) return fail("The payload of " + std::string(event) + " is no JSON: " + payload.error().message + ".");
  auto checked = check_shape(declared->payload, *payload, "payload");
  if (checked) return {};
  return fail("The payload of " + std::string(event) + " breaks its record: " + checked.error().message + ".");
}

}  // namespace qor::testhooks
