#pragma once
// JSON writers. Compact: no white space at all. Pretty: two spaces a level, one member or element
// per line, "key": value, empty arrays and objects as [] and {}, no line end at the end.
// Strings escape exactly '"', '\', \b \t \n \f \r and the other characters below U+0020 as
// \u00xx (lowercase hex); '/', DEL and non-ASCII bytes are written as they are (the text must be
// UTF-8). Integers in plain decimal; a finite float in its shortest round-trip form with a
// fraction part or exponent (1.0, 0.5, 1e16); a float that is not finite as null.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"

namespace qor::json {

enum class Style { compact, pretty };

// Object members of a generic value: as stored, or sorted by the UTF-8 bytes of their keys.
enum class KeyOrder { stored, sorted };

// A streaming writer; records write their members in declared order:
//   w.begin_object().key("a").u64(1).key("b").begin_array().string("x").end_array().end_object();
// Calls must form one JSON value; the writer cannot fail.
class Writer {
 public:
  explicit Writer(Style style = Style::compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double x);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v, KeyOrder order = KeyOrder::stored);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool empty;
  };
  void before_value();
  void newline_indent(std::size_t depth);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
};

// Appends `text` as a JSON string (quotes included).
void append_quoted(std::string& out, std::string_view text);

// The JSON text with every non-ASCII character written as a \u escape (a surrogate pair above
// U+FFFF): the same value, in ASCII only. Outside its strings JSON text is ASCII, so only string
// contents change. Bytes that are not valid UTF-8 are kept as they are. A text that is ASCII
// already comes back as it is, without a copy.
std::string ascii_only(std::string json_text);

std::string to_compact(const Value& v, KeyOrder order = KeyOrder::stored);
std::string to_pretty(const Value& v, KeyOrder order = KeyOrder::stored);

}  // namespace qor::json
