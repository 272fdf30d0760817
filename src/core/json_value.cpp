/*
 * Looks up and edits object members, compares values, and reads values as C++ types. Members sit
 * in one vector, so a lookup walks it from the front, and a pointer or reference to a member's
 * value can go stale once members are added or removed. The typed reads test the held kind and,
 * when it does not fit, return a failure worded by json_text.cpp: invalid_type for the wrong kind,
 * invalid_value for an integer out of range.
 */
#include "core/json_value.hpp"

#include <vector>

#include "core/json_text.hpp"

namespace qor::json {

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return push_back(std::move(key), std::move(value));
}

Value& Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

Value& Object::emplace_back(std::string_view key) {
  Member& m = members_.emplace_back();
  m.key.assign(key);
  return m.value;
}

std::optional<Value> Object::take(std::string_view key) {
  std::optional<Value> taken;
  std::erase_if(members_, [&](Member& m) {
    if (m.key != key) return false;
    // Only the first match is kept; later ones are erased with their values. The moved-from member
    // goes too, since the predicate returns true for it.
    if (!taken) taken = std::move(m.value);
    return true;
  });
  return taken;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

bool Value::is_number() const {
  Kind k = kind();
  return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
}

std::optional<double> Value::as_double() const {
  if (auto* u = if_unsigned()) return static_cast<double>(*u);
  if (auto* i = if_signed()) return static_cast<double>(*i);
  if (auto* f = if_float()) return *f;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

// The variants compare which alternative they hold first, so integer 1 and float 1.0 differ, and a
// NaN differs even from itself.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

Result<std::string> string_from(const Value& v, std::string_view expected) {
  if (const std::string* s = v.if_string()) return *s;
  return fail(invalid_type(describe(v), expected));
}

Result<bool> bool_from(const Value& v) {
  if (const bool* b = v.if_bool()) return *b;
  return fail(invalid_type(describe(v), "a boolean"));
}

Result<std::uint64_t> unsigned_from(const Value& v, std::uint64_t max, std::string_view expected) {
  if (const std::uint64_t* u = v.if_unsigned()) {
    if (*u <= max) return *u;
    return fail(invalid_value(describe(v), expected));
  }
  // Value's integer constructor stores only negatives as signed, so this is an integer below 0:
  // out of range rather than of the wrong type.
  if (v.if_signed()) return fail(invalid_value(describe(v), expected));
  return fail(invalid_type(describe(v), expected));
}

Result<std::int64_t> signed_from(const Value& v, std::string_view expected) {
  if (const std::int64_t* i = v.if_signed()) return *i;
  if (const std::uint64_t* u = v.if_unsigned()) {
    // Above INT64_MAX, 9223372036854775807, the cast would turn the number negative.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return fail(invalid_value(describe(v), expected));
  }
  return fail(invalid_type(describe(v), expected));
}

Result<double> float_from(const Value& v) {
  if (auto d = v.as_double()) return *d;
  return fail(invalid_type(describe(v), "f64"));
}

}  // namespace qor::json
