#pragma once
// A strict JSON reader (RFC 8259, UTF-8) over text held in memory (the text must outlive the
// reader). It builds generic values and drives record readers member by member. Every refusal is "<description> at line L column C":
// lines count from 1, the column is the number of bytes of that line read so far, so a fault is
// placed just after the byte or token that showed it (after a key for an unknown or repeated
// member, after the closing brace for a missing one, after a scalar of the wrong kind, after the
// opening bracket of an array or object of the wrong kind).
//
// Refused: a byte-order mark, bad UTF-8, lone surrogates, control characters in strings, numbers
// outside RFC 8259 (leading zeros, '+', bare '.', NaN, Infinity), depth beyond the bound, and
// anything but white space after the document. Integers beyond u64/i64 read as floats; a float
// beyond the double range is "number out of range".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::json {

// Arrays and objects may nest this deep by default (the document's own level included).
inline constexpr std::size_t kDefaultMaxDepth = 127;
// No caller may ask for more: reading and writing values recurse once per level.
inline constexpr std::size_t kMaxDepthCeiling = 1024;

enum class DuplicateKeys {
  refuse,     // "duplicate field `k`"
  keep_last,  // the later value replaces the earlier one, in the earlier one's place
  keep_all,   // every member as read, repeated keys included, for a record reader to judge
};

struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
  DuplicateKeys duplicates = DuplicateKeys::refuse;  // for generic values only
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// The kind of the next value, before it is read.
enum class Next { null, boolean, number, string, array, object };

// A pull reader. Typical record reading:
//   QOR_CHECK(r.begin_object("struct X"));
//   while (true) {
//     QOR_TRY(auto key, r.next_key());
//     if (!key) break;              // the closing brace is read
//     ... read the member's value with one read_* / skip / begin_* call ...
//   }
// and for arrays: begin_array, then next_element() before each element (false: "]" was read).
// After a refusal the reader must not be used further.
class Reader {
 public:
  explicit Reader(std::string_view text, ParseOptions options = {});

  // The kind of the next value; consumes only white space (and the ':' after a key).
  Result<Next> peek();

  // Enters an object or array; any other value is refused as "invalid type: ..., expected
  // <expected>".
  Status begin_object(std::string_view expected = "a map");
  Status begin_array(std::string_view expected = "a sequence");
  // The next member's key (decoded), or nullopt once the closing brace is read. The position is
  // then just after the key's closing quote; the value must be read next.
  Result<std::optional<std::string>> next_key();
  // The same without a copy: the key is valid until the next call on this reader.
  Result<std::optional<std::string_view>> next_key_view();
  // True when an element follows (read it next), false once the closing bracket is read.
  Result<bool> next_element();
  // For fixed-length arrays, after the last wanted element: reads the closing bracket; more
  // elements are "trailing characters".
  Status end_array();

  Result<std::string> read_string(std::string_view expected = "a string");
  // The same into `out`, replacing what it held (its room is reused).
  Status read_string_into(std::string& out, std::string_view expected = "a string");
  Result<bool> read_bool();
  Result<std::uint64_t> read_u64();
  Result<std::uint32_t> read_u32();
  Result<std::int64_t> read_i64();
  Result<double> read_f64();  // integers convert
  // Any value, generic; repeated keys follow the options.
  Result<Value> read_value();
  // Reads and checks the next value, keeps nothing.
  Status skip();

  // After the document: only white space may follow, else "trailing characters".
  Status finish();

  // Refuses the next value as "invalid type: <what it is>, expected <expected>"; a scalar is read
  // first so that the text can show it (a syntax fault in it is returned instead).
  Error invalid_type(std::string_view expected);
  // "<description> at line L column C" at the current position.
  Error error(std::string_view description) const;
  // Adds the current position to a text that has none (a refusal from a parsed value).
  Error locate(Error e) const;
  Position position() const;
  // Open arrays and objects.
  std::size_t depth() const { return stack_.size(); }

 private:
  struct Frame {
    bool object;
    bool first;
  };

  Error error_at(std::size_t offset, std::string_view description) const;
  Error peek_error(std::string_view description) const;  // includes the byte at the cursor
  void skip_space();
  Status before_value();  // the pending ':' and white space
  Status to_value(Next& next);  // before_value, then the kind of value at the cursor (as peek)
  Status open(bool object);     // the cursor on '{' or '['
  Status enter(char open_char, bool object, std::string_view expected);
  Status read_value_into(Value& out);
  Result<Value> read_scalar();
  Status read_number(Value& out);
  Status read_string_body(std::string& out);
  Status decode_key(std::size_t start);
  bool skip_plain();
  Error string_fault() const;
  Status read_escape(std::string& out);
  Result<std::uint32_t> read_hex4();
  Status expect_word(std::string_view rest);
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  ParseOptions options_;
  std::vector<Frame> stack_;
  bool colon_pending_ = false;
  std::string key_scratch_;  // a key with escapes, decoded
};

// Reads a whole document as a generic value.
Result<Value> parse(std::string_view text, ParseOptions options = {});

}  // namespace qor::json
