#pragma once
// A generic JSON value. Numbers keep their kind: an unsigned integer (u64), a negative integer
// (i64) or a float (double), so `-0`, `1.0` and `1e2` stay floats. Objects keep their members in
// the order they were added; a writer can sort them by key when a document asks for it.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace qor::json {

class Value;
struct Member;

using Array = std::vector<Value>;

class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Defined after Member is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  // The member's value, or nullptr. With repeated keys (only through push_back), the first.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value of an existing key in place, else appends the member.
  Value& insert_or_assign(std::string key, Value value);
  // Appends without looking for the key: for callers that know it is new, or that hold a
  // member list exactly as read (repeated keys included) for a record reader to judge.
  Value& push_back(std::string key, Value value);
  // Appends a member with this key and a null value, built in place.
  Value& emplace_back(std::string_view key);
  // Removes every member named key; the first one's value, or nothing when there was none.
  std::optional<Value> take(std::string_view key);

  void reserve(std::size_t n);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers: a non-negative one is always held as unsigned, a negative one as signed.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const;
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Pointers to the held value when it has that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_signed() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Makes this value an empty string, array or object in place and returns it.
  std::string& emplace_string() { return v_.emplace<std::string>(); }
  Array& emplace_array() { return v_.emplace<Array>(); }
  Object& emplace_object() { return v_.emplace<Object>(); }

  // Any number as a double (large integers round).
  std::optional<double> as_double() const;

  // The member of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Equal kinds and equal contents; objects compare members in order.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
      v_{nullptr};
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// Typed reads of a value with the refusal texts of the JSON reader (no position). `expected`
// names what was wanted ("a string", "u32", ...).
Result<std::string> string_from(const Value& v, std::string_view expected = "a string");
Result<bool> bool_from(const Value& v);
// An integer from 0 to max; a negative or larger integer is an invalid value, anything else an
// invalid type.
Result<std::uint64_t> unsigned_from(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> signed_from(const Value& v, std::string_view expected = "i64");
// Any number; integers convert.
Result<double> float_from(const Value& v);

}  // namespace qor::json
