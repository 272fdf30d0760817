#include "core/float_text.hpp"

#include <locale.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace qor {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of digits from pos on.
std::size_t digits_at(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
  return n;
}

// Whether text is digits with an optional fraction (at least one digit in all) and exponent.
bool is_decimal_form(std::string_view text) {
  std::size_t pos = digits_at(text, 0);
  std::size_t mantissa_digits = pos;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fraction = digits_at(text, pos + 1);
    mantissa_digits += fraction;
    pos += 1 + fraction;
  }
  if (mantissa_digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent = digits_at(text, pos);
    if (exponent == 0) return false;
    pos += exponent;
  }
  return pos == text.size();
}

// strtod's reading in the "C" locale, so a decimal comma of the user's locale changes nothing.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<double> read_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_form(text)) return std::nullopt;
  const locale_t locale = c_locale();
  if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  const std::string digits(text);
  // Out of range is no error here: strtod gives the infinity or the zero this reading wants.
  const double value = strtod_l(digits.c_str(), nullptr, locale);
  return negative ? -value : value;
}

}  // namespace qor
