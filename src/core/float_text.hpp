#pragma once
// Reading a decimal number written by another program, whatever the process's locale.
#include <optional>
#include <string_view>

namespace qor {

// The whole text read as a 64-bit floating-point number: an optional sign, then digits with an
// optional fraction and exponent ("1", "1.", ".5", "2.5e-3"), or one of the words "inf",
// "infinity" and "nan" in any letter case. Nothing else reads: no white space, no hexadecimal
// form. A value too large for the type reads as an infinity, one too small as zero.
std::optional<double> read_float_text(std::string_view text);

}  // namespace qor
