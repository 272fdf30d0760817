/*
 * Turns values into JSON text by appending to one string. levels_ holds an entry for each open
 * array or object, and its empty flag decides whether a comma comes first. begin_* and the scalar
 * methods go through before_value, which separates array elements; inside an object key does that
 * job, so it must come right before each member's value. value walks a Value tree through these
 * same methods, and to_compact and to_pretty wrap it. append_quoted escapes strings on the way in,
 * while ascii_only works on finished text.
 */
#include "core/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/json_scan.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace qor::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const std::size_t n = text.size();
  // Start of the bytes not yet copied; they go out in one append when a special byte or the end is
  // reached.
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    // With false, bytes at or above 0x80 count as plain, so UTF-8 sequences are copied whole. When
    // nothing special is left, i becomes n.
    i += scan::plain_run(text.data() + i, n - i, false);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::string ascii_only(std::string json_text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto first = std::find_if(json_text.begin(), json_text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (first == json_text.end()) return json_text;
  auto escape = [&](std::string& out, char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  };
  std::size_t i = static_cast<std::size_t>(first - json_text.begin());
  std::string out = json_text.substr(0, i);
  out.reserve(json_text.size() + 16);
  while (i < json_text.size()) {
    std::size_t run = i;
    while (i < json_text.size() && static_cast<unsigned char>(json_text[i]) < 0x80) ++i;
    out.append(json_text.data() + run, i - run);
    if (i == json_text.size()) break;
    std::optional<char32_t> c = next_code_point(json_text, i);
    if (!c) {
      out.push_back(json_text[i++]);
    } else if (*c < 0x10000) {
      escape(out, *c);
    } else {
      char32_t v = *c - 0x10000;
      escape(out, 0xD800 + (v >> 10));
      escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

Writer::Writer(Style style) : style_(style) {}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (levels_.empty() || levels_.back().object) return;  // a key has placed it
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  // The open array counts itself in levels_, so its elements sit one level deeper than its
  // brackets.
  if (style_ == Style::pretty) newline_indent(levels_.size());
}

Writer& Writer::begin_object() {
  // This must run before the push: the comma and indent belong to the enclosing level.
  before_value();
  out_.push_back('{');
  levels_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::end_object() {
  assert(!levels_.empty() && levels_.back().object);
  bool empty = levels_.back().empty;
  levels_.pop_back();
  // After the pop the size is the container's own depth, so the bracket lines up with the line
  // that opened it; an empty one closes on the same line.
  if (style_ == Style::pretty && !empty) newline_indent(levels_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::end_array() {
  assert(!levels_.empty() && !levels_.back().object);
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent(levels_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().object);
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::pretty) newline_indent(levels_.size());
  append_quoted(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  // The longest u64 has 20 digits and the longest i64 a minus and 19, so 24 characters hold either
  // and res.ec needs no test.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::f64(double x) {
  before_value();
  out_ += std::isfinite(x) ? format_float(x) : "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case Kind::null: return null();
    case Kind::boolean: return boolean(*v.if_bool());
    case Kind::unsigned_integer: return u64(*v.if_unsigned());
    case Kind::signed_integer: return i64(*v.if_signed());
    case Kind::floating: return f64(*v.if_float());
    case Kind::string: return string(*v.if_string());
    case Kind::array:
      begin_array();
      for (const Value& element : *v.if_array()) value(element, order);
      return end_array();
    case Kind::object: {
      const Object& object = *v.if_object();
      begin_object();
      if (order == KeyOrder::stored) {
        for (const Member& m : object) key(m.key).value(m.value, order);
      } else {
        // Pointers are sorted, so the object keeps its own order and no member is copied. The
        // stable sort leaves repeated keys in stored order among themselves.
        std::vector<const Member*> members;
        members.reserve(object.size());
        for (const Member& m : object) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : members) key(m->key).value(m->value, order);
      }
      return end_object();
    }
  }
  return *this;
}

std::string to_compact(const Value& v, KeyOrder order) {
  Writer w(Style::compact);
  w.value(v, order);
  // take can be called only on an rvalue, because it moves the text out of the writer.
  return std::move(w).take();
}

std::string to_pretty(const Value& v, KeyOrder order) {
  Writer w(Style::pretty);
  w.value(v, order);
  return std::move(w).take();
}

}  // namespace qor::json
