#pragma once
// One table of fields per package record serves its reader (JSON text and parsed values), its
// declared-order writer and its sorted JSON value form, so the three can never disagree about
// keys, order or omissions. Private to the formats library.
//
//   template <> struct RecordShape<FileRecord> {
//     static constexpr std::string_view name = "FileRecord";
//     static constexpr auto unknown = json::UnknownMembers::refuse;
//     static constexpr auto fields() { return std::tuple{field("path", &FileRecord::path), ...}; }
//   };
//
// Nested records are reached through their own json_record(), to_json_value() and
// write_json_pretty(), so a table only needs to see the records it declares.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace qor::formats::records {

enum class Presence {
  required,    // must be present when read; always written
  optional,    // a std::optional: absent or null reads as nothing; omitted when nothing
  omit_empty,  // a list: absent reads as empty; omitted when empty
  defaulted,   // absent keeps the record's initial value; always written
};

template <class T, class F>
struct Field {
  std::string_view key;
  F T::* member;
  Presence presence;
};

template <class T, class F>
constexpr Field<T, F> field(std::string_view key, F T::* member, Presence presence = Presence::required) {
  return {key, member, presence};
}

template <class T>
struct RecordShape;

template <class X>
struct IsSequence : std::false_type {};
template <class X>
struct IsSequence<std::vector<X>> : std::true_type {};
template <class X, std::size_t N>
struct IsSequence<std::array<X, N>> : std::true_type {};

template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <class F>
json::Value value_of(const F& v) {
  if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, bool>) {
    return json::Value(v);
  } else if constexpr (std::is_same_v<F, double>) {
    return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
  } else if constexpr (std::is_unsigned_v<F>) {
    return json::Value(static_cast<std::uint64_t>(v));
  } else if constexpr (IsSequence<F>::value) {
    json::Array out;
    out.reserve(v.size());
    for (const auto& x : v) out.push_back(value_of(x));
    return out;
  } else {
    return v.to_json_value();
  }
}

template <class F>
void write_value(json::Writer& w, const F& v) {
  if constexpr (std::is_same_v<F, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<F, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<F, double>) {
    w.f64(v);
  } else if constexpr (std::is_unsigned_v<F>) {
    w.u64(v);
  } else if constexpr (IsSequence<F>::value) {
    w.begin_array();
    for (const auto& x : v) write_value(w, x);
    w.end_array();
  } else {
    v.write_json_pretty(w);
  }
}

// Whether a field's member is written at all.
template <class F>
bool is_written(const F& v, Presence presence) {
  if constexpr (IsOptional<F>::value) {
    return v.has_value();
  } else if constexpr (IsSequence<F>::value) {
    return presence != Presence::omit_empty || !v.empty();
  } else {
    return true;
  }
}

template <class F>
const auto& written(const F& v) {
  if constexpr (IsOptional<F>::value) {
    return *v;
  } else {
    return v;
  }
}

template <class T>
json::Record<T> build_record() {
  using Shape = RecordShape<T>;
  json::Record<T> record{std::string(Shape::name), json::RecordOptions{.unknown = Shape::unknown}};
  std::apply(
      [&record](const auto&... f) {
        ((f.presence == Presence::required ? record.required(std::string(f.key), f.member)
                                           : record.optional(std::string(f.key), f.member)),
         ...);
      },
      RecordShape<T>::fields());
  return record;
}

// Members inserted in declared order, then sorted by the bytes of their keys.
template <class T>
json::Value sorted_value(const T& r) {
  json::Object out;
  std::apply(
      [&](const auto&... f) {
        ((is_written(r.*f.member, f.presence) ? (void)out.push_back(std::string(f.key), value_of(written(r.*f.member)))
                                              : (void)0),
         ...);
      },
      RecordShape<T>::fields());
  std::sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return out;
}

template <class T>
void write_declared(json::Writer& w, const T& r) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((is_written(r.*f.member, f.presence) ? (void)write_value(w.key(f.key), written(r.*f.member)) : (void)0),
         ...);
      },
      RecordShape<T>::fields());
  w.end_object();
}

// A whole document in pretty JSON, declared order, without a final line end.
template <class T>
std::string pretty_text(const T& r) {
  json::Writer w(json::Style::pretty);
  r.write_json_pretty(w);
  return std::move(w).take();
}

}  // namespace qor::formats::records

// Defines a record's reader, sorted value form and declared-order writer from its RecordShape.
#define QOR_PACKAGE_RECORD_READER(T)                                       \
  const ::qor::json::Record<T>& T::json_record() {                         \
    static const auto record = ::qor::formats::records::build_record<T>(); \
    return record;                                                         \
  }
#define QOR_PACKAGE_RECORD_WRITER(T) \
  void T::write_json_pretty(::qor::json::Writer& w) const { ::qor::formats::records::write_declared(w, *this); }
#define QOR_PACKAGE_RECORD(T)                                                                         \
  QOR_PACKAGE_RECORD_READER(T)                                                                        \
  QOR_PACKAGE_RECORD_WRITER(T)                                                                        \
  ::qor::json::Value T::to_json_value() const { return ::qor::formats::records::sorted_value(*this); }
