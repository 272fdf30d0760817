#pragma once
// Record readers: a record declares its name and its fields in order, and reads itself from JSON
// text (through a Reader, with positions) or from a parsed Value (without positions).
//
//   struct Tensor { std::string path; std::array<std::uint64_t, 2> shape{}; };
//   const json::Record<Tensor>& tensor_record() {
//     static const auto r = json::Record<Tensor>("FactorTensor")
//                                .required("path", &Tensor::path)
//                                .required("shape", &Tensor::shape);
//     return r;
//   }
//
// Object form: each key is looked up as soon as it is read, before its value: an unknown key is
// refused ("unknown field `k`, expected ...") or skipped, a repeated key is refused ("duplicate
// field `k`"); at the closing brace the first missing required field in declared order is
// refused ("missing field `k`"); an optional field keeps the value the record type starts with.
// Array form (when allowed): the fields' values in declared order; optional fields the array
// ends before keep their initial values; an array that ends before a required field: "invalid
// length N, expected struct Name with K elements", N being the zero-based position of the first
// required field it lacks (the number of elements present, unless optional fields stand between);
// too many: "trailing characters" from text, "invalid length N, expected fewer elements in array"
// from a value. Anything else: "invalid type: ..., expected struct Name".
//
// Field types read through Codec<F>: std::string, bool, u8/u16/u32/u64, i64, double, Value,
// std::vector<X> ("a sequence"), std::array<X, N> ("an array of length N"), std::optional<X>
// (null or absent: empty), and any type T with `static const Record<T>& json_record()`.
// Specialise Codec for other types; a codec may also offer `static Status read_into(Reader&, F&)`,
// which record fields then read through in place of `read`.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_text.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::json {

// Which order a record read from a parsed value takes the object's members in. `sorted` (by key
// bytes) reads a value as if its object were a sorted map; `stored` keeps the order the members
// were read or added in.
enum class MemberOrder { sorted, stored };

enum class UnknownMembers { refuse, skip };
enum class DuplicateMembers { refuse, keep_last };

struct RecordOptions {
  UnknownMembers unknown = UnknownMembers::refuse;
  DuplicateMembers duplicates = DuplicateMembers::refuse;
  bool array_form = true;  // accept the array of the fields' values in declared order
};

// Objects only, every member known and once: the form of the broker's signed and sealed records.
inline constexpr RecordOptions kStrictObject{.array_form = false};

template <class T>
struct Codec;

template <class T>
class Record;

template <class T>
concept HasRecord = requires {
  { T::json_record() } -> std::convertible_to<const Record<T>&>;
};

namespace detail {

// Which fields of a record an object has given: bits for up to 64 fields, so that reading a
// record allocates nothing for it.
class SeenFields {
 public:
  explicit SeenFields(std::size_t fields) {
    if (fields > 64) many_.assign(fields, 0);
  }
  bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1 : many_[i] != 0; }
  void set(std::size_t i) {
    if (many_.empty()) {
      bits_ |= std::uint64_t{1} << i;
    } else {
      many_[i] = 1;
    }
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<char> many_;
};

// The untyped part of a record: names, presence rules and the texts built from them.
class RecordShape {
 public:
  RecordShape(std::string name, RecordOptions options);

  void add(std::string key, bool required);
  std::size_t size() const { return keys_.size(); }
  const RecordOptions& options() const { return options_; }
  const std::string& name() const { return name_; }
  const std::string& expected() const { return expected_; }  // "struct Name"
  std::string expected_elements() const;                     // "struct Name with K elements"
  const std::vector<std::string>& keys() const { return keys_; }

  // Index of the field with this key; the field at `hint` is tried first (documents mostly give
  // the fields in declared order, so the one after the last found).
  std::optional<std::size_t> find(std::string_view key, std::size_t hint = 0) const {
    if (hint < keys_.size() && keys_[hint] == key) return hint;
    return find_any(key);
  }
  std::string unknown(std::string_view key) const;
  // "missing field `k`" for the first required field not seen, if any.
  std::optional<std::string> missing(const SeenFields& seen) const;
  // The first required field at or after `index`: where an array form that ends before field
  // `index` falls short.
  std::optional<std::size_t> first_required_from(std::size_t index) const;
  // Members of an object in the order a value read takes them.
  std::vector<const Member*> members(const Object& object, MemberOrder order) const;

 private:
  std::optional<std::size_t> find_any(std::string_view key) const;

  std::string name_;
  std::string expected_;
  RecordOptions options_;
  std::vector<std::string> keys_;
  std::vector<char> required_;
};

}  // namespace detail

template <class T>
class Record {
 public:
  using TextReader = std::function<Status(Reader&, T&)>;
  using ValueReader = std::function<Status(const Value&, MemberOrder, T&)>;

  explicit Record(std::string name, RecordOptions options = {}) : shape_(std::move(name), options) {}

  // A field read with Codec<F> into `member`.
  template <class F>
  Record& required(std::string key, F T::* member) {
    return field(std::move(key), true, member);
  }
  template <class F>
  Record& optional(std::string key, F T::* member) {
    return field(std::move(key), false, member);
  }
  // A field with its own readers for both roads.
  Record& custom(std::string key, bool required, TextReader from_text, ValueReader from_value) {
    shape_.add(std::move(key), required);
    text_.push_back(std::move(from_text));
    value_.push_back(std::move(from_value));
    return *this;
  }

  const std::string& name() const { return shape_.name(); }
  const std::string& expected() const { return shape_.expected(); }

  Result<T> read(Reader& r) const;
  Result<T> read(const Value& v, MemberOrder order = MemberOrder::sorted) const;
  // A whole document: the record, then only white space.
  Result<T> parse(std::string_view text, ParseOptions options = {}) const {
    Reader r(text, options);
    QOR_TRY(T out, read(r));
    QOR_CHECK(r.finish());
    return out;
  }

 private:
  template <class F>
  Record& field(std::string key, bool required, F T::* member) {
    return custom(
        std::move(key), required,
        [member](Reader& r, T& out) -> Status {
          // Straight into the member where the codec can (no value moved through a Result).
          if constexpr (requires { Codec<F>::read_into(r, out.*member); }) {
            return Codec<F>::read_into(r, out.*member);
          } else {
            QOR_TRY(out.*member, Codec<F>::read(r));
            return {};
          }
        },
        [member](const Value& v, MemberOrder order, T& out) -> Status {
          QOR_TRY(out.*member, Codec<F>::from_value(v, order));
          return {};
        });
  }

  detail::RecordShape shape_;
  std::vector<TextReader> text_;
  std::vector<ValueReader> value_;
};

template <class T>
Result<T> Record<T>::read(Reader& r) const {
  QOR_TRY(Next next, r.peek());
  const RecordOptions& opt = shape_.options();
  T out{};
  if (next == Next::object) {
    QOR_CHECK(r.begin_object(shape_.expected()));
    detail::SeenFields seen(shape_.size());
    std::size_t hint = 0;
    while (true) {
      // Used where it was returned: a copy of the whole optional right after the call would load
      // it wider than it was stored, and stall.
      auto next_key = r.next_key_view();
      if (!next_key) return fail(std::move(next_key).error());
      const std::optional<std::string_view>& key = *next_key;
      if (!key) break;
      std::optional<std::size_t> index = shape_.find(*key, hint);
      if (!index) {
        if (opt.unknown == UnknownMembers::refuse) return fail(r.error(shape_.unknown(*key)));
        QOR_CHECK(r.skip());
        continue;
      }
      if (seen.test(*index) && opt.duplicates == DuplicateMembers::refuse) {
        return fail(r.error(duplicate_field(*key)));
      }
      seen.set(*index);
      hint = *index + 1;
      QOR_CHECK(text_[*index](r, out));
    }
    if (auto missing = shape_.missing(seen)) return fail(r.error(*missing));
    return out;
  }
  if (next == Next::array && opt.array_form) {
    QOR_CHECK(r.begin_array(shape_.expected()));
    for (std::size_t i = 0; i < shape_.size(); ++i) {
      QOR_TRY(bool more, r.next_element());
      if (!more) {
        if (auto lacking = shape_.first_required_from(i)) {
          return fail(r.error(invalid_length(*lacking, shape_.expected_elements())));
        }
        return out;
      }
      QOR_CHECK(text_[i](r, out));
    }
    QOR_CHECK(r.end_array());
    return out;
  }
  return fail(r.invalid_type(shape_.expected()));
}

template <class T>
Result<T> Record<T>::read(const Value& v, MemberOrder order) const {
  const RecordOptions& opt = shape_.options();
  T out{};
  if (const Object* object = v.if_object()) {
    detail::SeenFields seen(shape_.size());
    std::size_t hint = 0;
    for (const Member* m : shape_.members(*object, order)) {
      std::optional<std::size_t> index = shape_.find(m->key, hint);
      if (!index) {
        if (opt.unknown == UnknownMembers::refuse) return fail(shape_.unknown(m->key));
        continue;
      }
      if (seen.test(*index) && opt.duplicates == DuplicateMembers::refuse) {
        return fail(duplicate_field(m->key));
      }
      seen.set(*index);
      hint = *index + 1;
      QOR_CHECK(value_[*index](m->value, order, out));
    }
    if (auto missing = shape_.missing(seen)) return fail(*missing);
    return out;
  }
  const Array* array = v.if_array();
  if (array && opt.array_form) {
    std::size_t n = std::min(array->size(), shape_.size());
    for (std::size_t i = 0; i < n; ++i) QOR_CHECK(value_[i]((*array)[i], order, out));
    if (auto lacking = shape_.first_required_from(array->size())) {
      return fail(invalid_length(*lacking, shape_.expected_elements()));
    }
    if (array->size() > shape_.size()) {
      return fail(invalid_length(array->size(), "fewer elements in array"));
    }
    return out;
  }
  return fail(invalid_type(describe(v), shape_.expected()));
}

// ---- Codecs ----

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.read_string(); }
  static Status read_into(Reader& r, std::string& out) { return r.read_string_into(out); }
  static Result<std::string> from_value(const Value& v, MemberOrder) { return string_from(v); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r) { return r.read_bool(); }
  static Result<bool> from_value(const Value& v, MemberOrder) { return bool_from(v); }
};

template <>
struct Codec<std::uint64_t> {
  static Result<std::uint64_t> read(Reader& r) { return r.read_u64(); }
  static Result<std::uint64_t> from_value(const Value& v, MemberOrder) {
    return unsigned_from(v, UINT64_MAX, "u64");
  }
};

template <>
struct Codec<std::uint32_t> {
  static Result<std::uint32_t> read(Reader& r) { return r.read_u32(); }
  static Result<std::uint32_t> from_value(const Value& v, MemberOrder) {
    QOR_TRY(std::uint64_t n, unsigned_from(v, UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(n);
  }
};

template <>
struct Codec<std::int64_t> {
  static Result<std::int64_t> read(Reader& r) { return r.read_i64(); }
  static Result<std::int64_t> from_value(const Value& v, MemberOrder) { return signed_from(v); }
};

template <>
struct Codec<double> {
  static Result<double> read(Reader& r) { return r.read_f64(); }
  static Result<double> from_value(const Value& v, MemberOrder) { return float_from(v); }
};

template <>
struct Codec<Value> {
  static Result<Value> read(Reader& r) { return r.read_value(); }
  static Result<Value> from_value(const Value& v, MemberOrder) { return v; }
};

template <class X>
struct Codec<std::vector<X>> {
  static Result<std::vector<X>> read(Reader& r) {
    QOR_CHECK(r.begin_array("a sequence"));
    std::vector<X> out;
    while (true) {
      QOR_TRY(bool more, r.next_element());
      if (!more) return out;
      auto x = Codec<X>::read(r);
      if (!x) return fail(std::move(x).error());
      out.push_back(std::move(x).value());
    }
  }
  static Result<std::vector<X>> from_value(const Value& v, MemberOrder order) {
    const Array* array = v.if_array();
    if (!array) return fail(invalid_type(describe(v), "a sequence"));
    std::vector<X> out;
    out.reserve(array->size());
    for (const Value& element : *array) {
      QOR_TRY(X x, Codec<X>::from_value(element, order));
      out.push_back(std::move(x));
    }
    return out;
  }
};

namespace detail {
std::string array_of_length(std::size_t n);  // "an array of length N"
}

template <class X, std::size_t N>
struct Codec<std::array<X, N>> {
  using Out = std::array<X, N>;
  static Result<Out> read(Reader& r) {
    const std::string expected = detail::array_of_length(N);
    QOR_CHECK(r.begin_array(expected));
    Out out{};
    for (std::size_t i = 0; i < N; ++i) {
      QOR_TRY(bool more, r.next_element());
      if (!more) return fail(r.error(invalid_length(i, expected)));
      QOR_TRY(out[i], Codec<X>::read(r));
    }
    QOR_CHECK(r.end_array());
    return out;
  }
  static Result<Out> from_value(const Value& v, MemberOrder order) {
    const std::string expected = detail::array_of_length(N);
    const Array* array = v.if_array();
    if (!array) return fail(invalid_type(describe(v), expected));
    Out out{};
    for (std::size_t i = 0; i < N && i < array->size(); ++i) {
      QOR_TRY(out[i], Codec<X>::from_value((*array)[i], order));
    }
    if (array->size() < N) return fail(invalid_length(array->size(), expected));
    if (array->size() > N) return fail(invalid_length(array->size(), "fewer elements in array"));
    return out;
  }
};

template <class X>
struct Codec<std::optional<X>> {
  static Result<std::optional<X>> read(Reader& r) {
    QOR_TRY(Next next, r.peek());
    if (next == Next::null) {
      QOR_CHECK(r.skip());
      return std::optional<X>();
    }
    QOR_TRY(X x, Codec<X>::read(r));
    return std::optional<X>(std::move(x));
  }
  static Result<std::optional<X>> from_value(const Value& v, MemberOrder order) {
    if (v.is_null()) return std::optional<X>();
    QOR_TRY(X x, Codec<X>::from_value(v, order));
    return std::optional<X>(std::move(x));
  }
};

template <HasRecord T>
struct Codec<T> {
  static Result<T> read(Reader& r) { return T::json_record().read(r); }
  static Result<T> from_value(const Value& v, MemberOrder order) { return T::json_record().read(v, order); }
};

// For a type that stays free of JSON: its module derives Codec<T> from RecordCodec<T> and
// defines RecordCodec<T>::record() in its own source file.
template <class T>
struct RecordCodec {
  static Result<T> read(Reader& r) { return record().read(r); }
  static Result<T> from_value(const Value& v, MemberOrder order) { return record().read(v, order); }
  static const Record<T>& record();
};

}  // namespace qor::json
