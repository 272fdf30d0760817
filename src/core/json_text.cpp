/*
 * Builds number spellings and refusal wordings as plain strings, keeping no state between calls.
 * describe turns a Value into a short phrase, using format_float for finite floats and
 * quote_for_message for strings; the typed reads in json_value.cpp hand that phrase to
 * invalid_type or invalid_value. Lists of expected names go through join_names, and the unknown_*
 * functions share one template for both element types. The writer uses format_float too, so a
 * finite float reads the same in a document and in a message.
 */
#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/json_value.hpp"
#include "core/text.hpp"

namespace qor::json {

std::string format_float(double value) {
  // -0.0 compares equal to 0, so only the sign bit tells the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out: plain decimals for exponents
  // from -5 to 15, scientific ("1e16", "1.5e-7") beyond.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // For 0.00015 to_chars writes "1.5e-04": the digits become "15" and the exponent -4.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, and to_chars writes "1e+16"; with the plus
  // left in, exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  // All digits lie before the point: 1500 has digits "15" and kk 4, so two zeros are added and
  // ".0" marks it as a float.
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // kk is less than length here, so a digit always follows the point: 12.5 has digits "125" and
    // kk 2.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has kk -3, so three zeros stand between the point and "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 has kk 17 and a single digit, so no point is written; the exponent alone keeps it a
    // float.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  char hex[16];
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    std::optional<char32_t> c = next_code_point(text, pos);
    if (!c) {
      // A byte that is not UTF-8 is shown by its value rather than passed on.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[at]));
      out += hex;
      // Only one byte is passed, so decoding starts again at the very next one and valid text
      // after a bad byte still shows.
      ++pos;
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (is_control_char(*c)) {
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(*c));
          out += hex;
        } else {
          // The bytes from at to pos are the code point just decoded; they are copied as they
          // came, not encoded again.
          out.append(text.substr(at, pos - at));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(*value.if_unsigned()) + "`";
    case Kind::signed_integer: return "integer `" + std::to_string(*value.if_signed()) + "`";
    case Kind::floating: {
      double d = *value.if_float();
      // format_float needs the exponent part that to_chars writes only for finite numbers, so
      // infinities and NaN are named here.
      std::string shown = std::isfinite(d) ? format_float(d) : std::isnan(d) ? "NaN" : d < 0 ? "-inf" : "inf";
      return "floating point `" + shown + "`";
    }
    case Kind::string: return "string " + quote_for_message(*value.if_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

namespace {

template <class S>
std::string join_names(std::span<const S> names) {
  std::string out;
  auto tick = [&out](std::string_view n) {
    out.push_back('`');
    out += n;
    out.push_back('`');
  };
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    out += " or ";
    tick(names[1]);
  } else {
    // Three names or more; an empty list would come out as a bare "one of ", so unknown_text tests
    // for that before calling.
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      tick(names[i]);
    }
  }
  return out;
}

template <class S>
std::string unknown_text(std::string_view what, std::string_view name, std::span<const S> expected,
                         std::string_view none) {
  std::string out = "unknown ";
  out += what;
  out += " `";
  out += name;
  out += "`, ";
  if (expected.empty()) {
    out += none;
  } else {
    out += "expected ";
    out += join_names(expected);
  }
  return out;
}

}  // namespace

std::string one_of(std::span<const std::string> names) { return join_names(names); }
std::string one_of(std::span<const std::string_view> names) { return join_names(names); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string unknown_field(std::string_view name, std::span<const std::string> expected) {
  return unknown_text("field", name, expected, "there are no fields");
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_text("field", name, expected, "there are no fields");
}
std::string unknown_variant(std::string_view value, std::span<const std::string> expected) {
  return unknown_text("variant", value, expected, "there are no variants");
}
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  return unknown_text("variant", value, expected, "there are no variants");
}

}  // namespace qor::json
