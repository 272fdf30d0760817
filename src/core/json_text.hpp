#pragma once
// The words of the JSON reader: how numbers and found values are shown in refusal texts, and the
// refusal texts that record readers share. Every text here is a bare description; a reader of
// JSON text adds " at line L column C".
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qor::json {

class Value;

// The shortest text that reads back to the same finite double, always with a fraction part or an
// exponent so that a float stays a float: 1.0, 0.1, 1e16, 1.5e-7, -0.0.
std::string format_float(double value);

// A text between double quotes, as refusal texts and path messages show it: a backslash before
// every '"' and '\', tab, carriage return and line feed as \t, \r and \n, any other control
// character (U+0000-U+001F, U+007F-U+009F) as \u{hex code point}, and a byte that is not UTF-8 as
// \x and two hex digits. Everything else is kept as it is.
std::string quote_for_message(std::string_view text);

// What a refusal says a value was: "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"abc\"", "sequence" or "map".
std::string describe(const Value& value);

// Lists names for refusal texts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string> names);
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string> expected);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view value, std::span<const std::string> expected);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected);

}  // namespace qor::json
