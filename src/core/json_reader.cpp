/*
 * Reads JSON by pulling: one cursor moves over the text, and a stack holds a frame for each open
 * array or object. A caller opens a container, then alternates next_key_view or next_element with
 * reading or skipping one value, until the call that meets the closing bracket pops the frame. A
 * key leaves its colon unread and sets colon_pending_, which the next value read clears.
 * read_value_into makes these calls recursively to build a Value tree, while skip makes them in a
 * loop. Failures carry a line and column worked out from the cursor.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "core/json_scan.hpp"
#include "core/json_text.hpp"

namespace qor::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kBadCodePoint = "invalid unicode code point";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0: no overlongs, no
// encoded surrogates, nothing above U+10FFFF.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate (ED A0 80 is U+D800).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 the second byte must be at least 0x90 to reach U+10000; after 0xF4 it stops at
    // 0x8F, because F4 8F BF BF is U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Expects a code point that is no surrogate and at most U+10FFFF, which read_escape ensures before
// it calls. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a float text that from_chars found out of range is too large (else too small, and it
// reads as zero): the sign of the decimal exponent of its first significant digit.
bool overflows(std::string_view number) {
  // The text has already passed read_number's grammar, so it is not empty and an exponent mark is
  // followed by at least one digit; the unchecked indexing below relies on that.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long int_digits = 0;   // significant digits before the point
  long long lead_zeros = 0;   // zeros after the point before the first significant digit
  bool seen = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (!seen && number[i] == '0') ++lead_zeros;
      if (number[i] != '0') seen = true;
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // Capped so that a long run of exponent digits cannot overflow the integer.
      exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // 12.5e400 has two integer digits, so 400 + 2 - 1 = 401: too large. 0.001e-400 has two leading
  // zeros, so -400 - 2 - 1 = -403: reads as zero.
  long long magnitude = int_digits > 0 ? exponent + int_digits - 1 : exponent - lead_zeros - 1;
  return magnitude > 0;
}

}  // namespace

Reader::Reader(std::string_view text, ParseOptions options) : text_(text), options_(options) {
  // read_value_into recurses once per nesting level, so this ceiling also bounds its use of the
  // call stack, whatever depth a caller asks for.
  options_.max_depth = std::min(options_.max_depth, kMaxDepthCeiling);
}

namespace {

// Lines count from 1, columns in bytes since the last newline. Scanning from the start is slow but
// happens only when a position is asked for, so reading need not track lines. An offset past the
// end is clamped to it.
Position position_of(std::string_view text, std::size_t offset) {
  std::string_view before = text.substr(0, std::min(offset, text.size()));
  std::size_t last_newline = before.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  auto newlines = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return Position{1 + static_cast<std::size_t>(newlines), before.size() - line_start};
}

}  // namespace

Position Reader::position() const { return position_of(text_, pos_); }

Error Reader::error_at(std::size_t offset, std::string_view description) const {
  Position p = position_of(text_, offset);
  return Error(std::string(description) + " at line " + std::to_string(p.line) + " column " +
               std::to_string(p.column));
}

// Places the fault on the last byte consumed: with the cursor at offset 4 of a single line, the
// column is 4, which is the fourth byte.
Error Reader::error(std::string_view description) const { return error_at(pos_, description); }

// Places the fault on the byte at the cursor, not yet consumed, hence the extra 1. Choosing
// between this and error depends on whether the offending byte has been stepped over.
Error Reader::peek_error(std::string_view description) const { return error_at(pos_ + 1, description); }

// Adds the cursor's position to a message from a conversion that works on a Value and has no text
// to point into.
Error Reader::locate(Error e) const { return error(e.message); }

// Inline: called before every token, and compact text has no white space to skip.
inline void Reader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Reads the colon owed after a key, then white space. The end of the text after that is no error
// here; callers check for it themselves.
Status Reader::before_value() {
  if (colon_pending_) {
    skip_space();
    if (pos_ >= text_.size()) return fail(error(kEofObject));
    if (text_[pos_] != ':') return fail(peek_error("expected `:`"));
    ++pos_;
    colon_pending_ = false;
  }
  skip_space();
  return {};
}

// Decides the kind from the first byte alone and leaves the cursor on it, so a word such as "nope"
// counts as null until read_scalar checks the rest. On success the cursor is inside the text,
// which lets callers index text_[pos_] directly.
Status Reader::to_value(Next& next) {
  // The usual text, a ':' just after the key, is read here; anything else by before_value.
  if (colon_pending_ && pos_ < text_.size() && text_[pos_] == ':') {
    ++pos_;
    colon_pending_ = false;
  }
  if (colon_pending_) QOR_CHECK(before_value());
  skip_space();
  if (pos_ >= text_.size()) return fail(error(kEofValue));
  switch (text_[pos_]) {
    case 'n': next = Next::null; return {};
    case 't':
    case 'f': next = Next::boolean; return {};
    case '"': next = Next::string; return {};
    case '[': next = Next::array; return {};
    case '{': next = Next::object; return {};
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        next = Next::number;
        return {};
      }
      return fail(peek_error("expected value"));
  }
}

// Takes a pending colon and white space but not the value, so a second call gives the same answer.
Result<Next> Reader::peek() {
  Next next;
  QOR_CHECK(to_value(next));
  return next;
}

// Expects the cursor on the opening bracket. The depth is tested before the push: with max_depth
// 2, [[1]] is read and a third nested bracket is refused.
Status Reader::open(bool object) {
  if (stack_.size() >= options_.max_depth) return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  stack_.push_back(Frame{object, true});
  return {};
}

Status Reader::enter(char open_char, bool object, std::string_view expected) {
  Next next;
  QOR_CHECK(to_value(next));
  if (text_[pos_] != open_char) return fail(invalid_type(expected));
  return open(object);
}

Status Reader::begin_object(std::string_view expected) { return enter('{', true, expected); }

Status Reader::begin_array(std::string_view expected) { return enter('[', false, expected); }

// Copies the key, for callers that keep it past the point where next_key_view's result may be
// overwritten.
Result<std::optional<std::string>> Reader::next_key() {
  QOR_TRY(std::optional<std::string_view> key, next_key_view());
  if (!key) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*key));
}

// Returns no key once the closing brace is consumed and the frame popped. The value of the
// previous key must have been read or skipped first. The view points into the text or, for a key
// with escapes, into key_scratch_, which the next such key or a skipped string with escapes
// overwrites; use or copy it before reading on.
Result<std::optional<std::string_view>> Reader::next_key_view() {
  assert(!stack_.empty() && stack_.back().object && !colon_pending_);
  Frame& frame = stack_.back();
  skip_space();
  if (pos_ >= text_.size()) return fail(error(kEofObject));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    stack_.pop_back();
    return std::optional<std::string_view>();
  }
  // The first member has no comma before it, so "{," fails below as a key that is not a string.
  if (!frame.first) {
    if (c != ',') return fail(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return fail(error(kEofObject));
    c = text_[pos_];
    if (c == '}') return fail(peek_error("trailing comma"));
  }
  if (c != '"') return fail(peek_error("key must be a string"));
  // The plain case in line: the key then stays in registers on its way out.
  const std::size_t start = ++pos_;
  if (!skip_plain()) return fail(string_fault());
  std::string_view key;
  if (text_[pos_] == '"') {
    key = text_.substr(start, pos_ - start);
    ++pos_;
  } else {
    // Also consumes the closing quote, as the plain branch does, so both leave the cursor just
    // before the colon.
    QOR_CHECK(decode_key(start));
    key = key_scratch_;
  }
  frame.first = false;
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

// True leaves the cursor before an element that the caller must read or skip before calling again;
// false means the bracket was consumed and the frame popped. The element itself is not looked at,
// so "[,1]" passes here and is refused by the value read that follows.
Result<bool> Reader::next_element() {
  assert(!stack_.empty() && !stack_.back().object);
  Frame& frame = stack_.back();
  skip_space();
  if (pos_ >= text_.size()) return fail(error(kEofList));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (!frame.first) {
    if (c != ',') return fail(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return fail(error(kEofValue));
    if (text_[pos_] == ']') return fail(peek_error("trailing comma"));
  }
  frame.first = false;
  return true;
}

// For callers that have read as many elements as they want: only a closing bracket succeeds. A
// further element is reported as trailing characters, and "[1,]" as a trailing comma.
Status Reader::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  skip_space();
  if (pos_ >= text_.size()) return fail(error(kEofList));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    return {};
  }
  if (c != ',') return fail(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == ']') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

// Call once the top-level value has been read and its containers closed; only white space may
// remain.
Status Reader::finish() {
  assert(stack_.empty());
  skip_space();
  if (pos_ < text_.size()) return fail(peek_error("trailing characters"));
  return {};
}

// Builds the error for a value of the wrong kind. A scalar is read first so that the message can
// describe it, which means a malformed one yields its own syntax error instead. Arrays and objects
// are named by kind without being read. The free function of the same name needs its json:: prefix
// because this member hides it.
Error Reader::invalid_type(std::string_view expected) {
  if (auto st = before_value(); !st) return std::move(st).error();
  if (pos_ >= text_.size()) return error(kEofValue);
  char c = text_[pos_];
  if (c == '[') return peek_error(json::invalid_type("sequence", expected));
  if (c == '{') return peek_error(json::invalid_type("map", expected));
  auto scalar = read_scalar();
  if (!scalar) return std::move(scalar).error();
  return error(json::invalid_type(describe(*scalar), expected));
}

// Steps over each byte before comparing, so the error's column falls on the wrong letter. What
// follows the word is not checked: the x of "nullx" is left to the next read.
Status Reader::expect_word(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail(error(kEofValue));
    if (text_[pos_++] != want) return fail(error("expected ident"));
  }
  return {};
}

Result<Value> Reader::read_scalar() {
  QOR_TRY(Next next, peek());
  switch (next) {
    case Next::null:
      ++pos_;
      QOR_CHECK(expect_word("ull"));
      return Value();
    case Next::boolean: {
      bool value = text_[pos_++] == 't';
      QOR_CHECK(expect_word(value ? "rue" : "alse"));
      return Value(value);
    }
    case Next::number: {
      Value v;
      QOR_CHECK(read_number(v));
      return v;
    }
    case Next::string: {
      ++pos_;
      std::string s;
      QOR_CHECK(read_string_body(s));
      return Value(std::move(s));
    }
    default: return fail(peek_error("expected value"));
  }
}

// Expects the cursor on a minus sign or a digit. The grammar is checked by hand because from_chars
// accepts forms JSON forbids, such as "01" and "1.". Non-negative integers become u64, negative
// ones i64, and those that fit neither become doubles.
Status Reader::read_number(Value& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail(error(kEofValue));
  // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail(peek_error(kInvalidNumber));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    // Stepped over so that error names this byte's column.
    ++pos_;
    return fail(error(kInvalidNumber));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail(error(kEofValue));
    if (!is_digit(text_[pos_])) return fail(peek_error(kInvalidNumber));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail(error(kEofValue));
    if (!is_digit(text_[pos_])) return fail(peek_error(kInvalidNumber));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    // The magnitude is read without its sign, so one u64 conversion serves both signs.
    const char* digits = first + (negative ? 1 : 0);
    auto res = std::from_chars(digits, text_.data() + int_end, magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        out = Value(magnitude);
        return {};
      }
      // -0 stays a float; so does anything below i64.
      if (magnitude == 0) {
        out = Value(-0.0);
        return {};
      }
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = Value(-static_cast<std::int64_t>(magnitude));
        return {};
      }
      // 2^63 does not fit an i64 before it is negated, so -9223372036854775808 cannot take the
      // branch above.
      if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out = Value(INT64_MIN);
        return {};
      }
    }
    // Beyond u64/i64: a float, like any general-purpose reader.
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  // from_chars gives the same code for too large and too small and leaves d unset, so the text
  // itself has to tell: 1e400 is refused, while -1e-400 becomes -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    std::string_view number(first, static_cast<std::size_t>(last - first));
    if (overflows(number)) return fail(error("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return fail(error(kInvalidNumber));
  }
  out = Value(d);
  return {};
}

Result<std::uint32_t> Reader::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(error(kEofString));
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(text_[pos_++]);
    if (d < 0) return fail(error("invalid escape"));
    n = n * 16 + static_cast<std::uint32_t>(d);
  }
  return n;
}

Status Reader::read_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail(error(kEofString));
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(error("invalid escape"));
  }
  QOR_TRY(std::uint32_t cp, read_hex4());
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : std::string_view("\\u")) {
      if (pos_ >= text_.size()) return fail(error(kEofString));
      if (text_[pos_++] != want) return fail(error("unexpected end of hex escape"));
    }
    QOR_TRY(std::uint32_t low, read_hex4());
    if (low < 0xDC00 || low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Moves over plain string bytes (well-formed UTF-8, no control characters) to the closing quote or
// a backslash; false at a fault, the cursor on it (string_fault says which).
bool Reader::skip_plain() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  while (true) {
    pos_ += scan::plain_run(text_.data() + pos_, n - pos_, true);
    if (pos_ >= n) return false;
    const unsigned char c = bytes[pos_];
    if (c == '"' || c == '\\') return true;
    // A remaining ASCII byte is a fault. Bytes from 0x80 up are checked below as a whole sequence,
    // after which the scan resumes behind it.
    if (c < 0x80) return false;
    const std::size_t len = utf8_length(bytes + pos_, n - pos_);
    if (len == 0) return false;
    pos_ += len;
  }
}

// Meaningful only straight after skip_plain returned false, since it works out the reason from
// where the cursor stopped.
Error Reader::string_fault() const {
  if (pos_ >= text_.size()) return error(kEofString);
  if (static_cast<unsigned char>(text_[pos_]) < 0x20) {
    return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
  }
  return peek_error(kBadCodePoint);
}

// Expects the cursor after the opening quote and ends after the closing one. It appends without
// clearing out, which decode_key relies on to keep the start it has already decoded.
Status Reader::read_string_body(std::string& out) {
  std::size_t run = pos_;
  while (true) {
    if (!skip_plain()) return fail(string_fault());
    // Copies the stretch between escapes in one go: for "ab\ncd" it appends ab, read_escape adds
    // the newline, and the next turn appends cd.
    out.append(text_.data() + run, pos_ - run);
    if (text_[pos_++] == '"') return {};
    QOR_CHECK(read_escape(out));
    run = pos_;
  }
}

// A key with escapes, its plain start read up to the first backslash at the cursor: decoded
// into the scratch string (most keys have none and are read in place).
Status Reader::decode_key(std::size_t start) {
  // Replaces the previous contents, so a view of an earlier key with escapes ends here.
  key_scratch_.assign(text_.data() + start, pos_ - start);
  ++pos_;
  QOR_CHECK(read_escape(key_scratch_));
  return read_string_body(key_scratch_);
}

Result<std::string> Reader::read_string(std::string_view expected) {
  std::string s;
  QOR_CHECK(read_string_into(s, expected));
  return s;
}

Status Reader::read_string_into(std::string& out, std::string_view expected) {
  Next next;
  QOR_CHECK(to_value(next));
  if (next != Next::string) return fail(invalid_type(expected));
  ++pos_;
  // Cleared only after the kind is known, so a value of another kind leaves out unchanged. A fault
  // inside the string can leave it partly filled.
  out.clear();
  return read_string_body(out);
}

Result<bool> Reader::read_bool() {
  Next next;
  QOR_CHECK(to_value(next));
  if (next != Next::boolean) return fail(invalid_type("a boolean"));
  // Near the end of the text substr returns a shorter view, which simply compares unequal.
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  QOR_TRY(Value v, read_scalar());  // refuses what the word lacks
  return *v.if_bool();
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  Next next;
  QOR_CHECK(to_value(next));
  if (next != Next::number) return fail(invalid_type(expected));
  // A plain literal of up to 19 digits fits a u64 as it is read; anything else (a sign, a leading
  // zero, a fraction or exponent, more digits, a value above max) takes the general road and its
  // refusals.
  {
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    std::uint64_t value = 0;
    if (text_[i] == '0') {
      ++i;
    } else {
      const std::size_t last = std::min(n, pos_ + 19);
      for (; i < last && is_digit(text_[i]); ++i) value = value * 10 + static_cast<unsigned>(text_[i] - '0');
    }
    const bool ends = i >= n || (!is_digit(text_[i]) && text_[i] != '.' && text_[i] != 'e' && text_[i] != 'E');
    // A minus sign leaves i at pos_, so nothing was read. pos_ moves only on success, so
    // read_number below starts again from the first byte: with a max of 4294967295, 4294967296 is
    // read twice and then refused by unsigned_from.
    if (i > pos_ && ends && value <= max) {
      pos_ = i;
      return value;
    }
  }
  Value v;
  QOR_CHECK(read_number(v));
  auto n = unsigned_from(v, max, expected);
  if (!n) return fail(locate(std::move(n).error()));
  return *n;
}

Result<std::uint64_t> Reader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }

Result<std::uint32_t> Reader::read_u32() {
  QOR_TRY(std::uint64_t n, read_unsigned(UINT32_MAX, "u32"));
  return static_cast<std::uint32_t>(n);
}

Result<std::int64_t> Reader::read_i64() {
  Next next;
  QOR_CHECK(to_value(next));
  if (next != Next::number) return fail(invalid_type("i64"));
  Value v;
  QOR_CHECK(read_number(v));
  auto n = signed_from(v);
  if (!n) return fail(locate(std::move(n).error()));
  return *n;
}

Result<double> Reader::read_f64() {
  Next next;
  QOR_CHECK(to_value(next));
  if (next != Next::number) return fail(invalid_type("f64"));
  Value v;
  QOR_CHECK(read_number(v));
  return *v.as_double();
}

namespace {

// Room made for an object's members before its first is read: records of a few members then
// grow their list once.
constexpr std::size_t kObjectMembers = 4;

// Finds repeated keys in large objects in linear time; small objects are scanned directly.
class KeyIndex {
 public:
  // Index of an earlier member with this key, or -1; `count` members are indexed so far.
  std::ptrdiff_t find(const Object& object, std::string_view key) {
    // While the object is small, comparing keys directly avoids hashing them and filling the map.
    if (object.size() < kScanLimit) {
      std::ptrdiff_t i = 0;
      for (const Member& m : object) {
        if (m.key == key) return i;
        ++i;
      }
      return -1;
    }
    // Catches up with members added since the last call; the first call past the limit indexes
    // them all at once. Positions stay right only because members are appended, never removed or
    // reordered, while the index is in use.
    while (indexed_ < object.size()) {
      const Member& m = *(object.begin() + static_cast<std::ptrdiff_t>(indexed_));
      by_hash_.emplace(std::hash<std::string_view>()(m.key), indexed_);
      ++indexed_;
    }
    auto range = by_hash_.equal_range(std::hash<std::string_view>()(key));
    for (auto it = range.first; it != range.second; ++it) {
      // Different keys can share a hash, so a hit counts only when the key itself matches.
      if ((object.begin() + static_cast<std::ptrdiff_t>(it->second))->key == key) {
        return static_cast<std::ptrdiff_t>(it->second);
      }
    }
    return -1;
  }

 private:
  // The scan covers objects of up to 15 members; with 16 present, the next key is the first looked
  // up by hash.
  static constexpr std::size_t kScanLimit = 16;
  // Maps a key's hash to its member's position, not its address, since the list may move its
  // members as it grows.
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;
  std::size_t indexed_ = 0;
};

}  // namespace

Result<Value> Reader::read_value() {
  Value value;
  QOR_CHECK(read_value_into(value));
  return value;
}

// Each value is read where it is kept, so that a document's values are not moved up through every
// level they nest in.
Status Reader::read_value_into(Value& out) {
  Next next;
  QOR_CHECK(to_value(next));
  switch (next) {
    case Next::array: {
      QOR_CHECK(open(false));
      Array& array = out.emplace_array();
      while (true) {
        QOR_TRY(bool more, next_element());
        if (!more) return {};
        QOR_CHECK(read_value_into(array.emplace_back()));
      }
    }
    case Next::object: {
      QOR_CHECK(open(true));
      Object& object = out.emplace_object();
      object.reserve(kObjectMembers);
      KeyIndex index;
      while (true) {
        // Used where it was returned (see Record<T>::read).
        auto next_key = next_key_view();
        if (!next_key) return fail(std::move(next_key).error());
        const std::optional<std::string_view>& key = *next_key;
        if (!key) return {};
        // With keep_all the lookup is skipped and repeated keys become separate members.
        if (options_.duplicates != DuplicateKeys::keep_all) {
          const std::ptrdiff_t earlier = index.find(object, *key);
          if (earlier >= 0) {
            if (options_.duplicates == DuplicateKeys::refuse) return fail(error(duplicate_field(*key)));
            // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} becomes a =
            // 3, b = 2. It is read apart and moved in only once complete.
            Value member;
            QOR_CHECK(read_value_into(member));
            (object.begin() + earlier)->value = std::move(member);
            continue;
          }
        }
        // The member's place does not move while its value is read: nothing else is added here.
        QOR_CHECK(read_value_into(object.emplace_back(*key)));
      }
    }
    case Next::string:
      ++pos_;
      return read_string_body(out.emplace_string());
    case Next::number: return read_number(out);
    default: {
      QOR_TRY(Value scalar, read_scalar());
      out = std::move(scalar);
      return {};
    }
  }
}

// Passes over one value without building it, using stack_ in place of recursion; base is the depth
// to return to. For [1,[2]] the stack grows by two, shrinks at each closing bracket, and the loop
// ends at the outer one. Syntax is checked on the way, but repeated keys are not refused.
Status Reader::skip() {
  const std::size_t base = stack_.size();
  do {
    if (stack_.size() > base) {
      bool more = false;
      if (stack_.back().object) {
        QOR_TRY(std::optional<std::string_view> key, next_key_view());
        more = key.has_value();
      } else {
        QOR_TRY(more, next_element());
      }
      // Jumps to the loop's condition, which ends the loop if the container just closed was the
      // outermost one.
      if (!more) continue;
    }
    Next next;
    QOR_CHECK(to_value(next));
    if (next == Next::array || next == Next::object) {
      QOR_CHECK(open(next == Next::object));
    } else if (next == Next::string) {
      // Only checked: escapes are decoded into the key's scratch string.
      const std::size_t start = ++pos_;
      if (!skip_plain()) return fail(string_fault());
      if (text_[pos_] == '"') {
        ++pos_;
      } else {
        // Overwrites key_scratch_, so a key view that came from there does not outlive skipping
        // its value.
        QOR_CHECK(decode_key(start));
      }
    } else {
      QOR_CHECK(read_scalar());
    }
  } while (stack_.size() > base);
  return {};
}

// Accepts exactly one value: "[1] 2" is read as far as the bracket and then refused by finish.
Result<Value> parse(std::string_view text, ParseOptions options) {
  Reader r(text, options);
  QOR_TRY(Value v, r.read_value());
  QOR_CHECK(r.finish());
  return v;
}

}  // namespace qor::json
