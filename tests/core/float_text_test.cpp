/*
 * Holds the text-to-double reader to a fixed grammar: decimal forms plus the infinity and nan
 * words, with the whole text consumed or nothing returned. Magnitudes beyond a double still
 * succeed, as infinity or zero. The process locale must not change the outcome.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <optional>
#include <string>

#include "core/float_text.hpp"

namespace qor {
namespace {

TEST(FloatText, ReadsTheDecimalFormsAndTheWords) {
  EXPECT_EQ(read_float_text("1"), 1.0);
  EXPECT_EQ(read_float_text("1."), 1.0);
  EXPECT_EQ(read_float_text(".5"), 0.5);
  EXPECT_EQ(read_float_text("+2.5E-1"), 0.25);
  EXPECT_EQ(read_float_text("-3e2"), -300.0);
  EXPECT_EQ(read_float_text("1e-400"), 0.0);
  EXPECT_EQ(read_float_text("1e400"), HUGE_VAL);
  EXPECT_EQ(read_float_text("INF"), HUGE_VAL);
  EXPECT_EQ(read_float_text("-Infinity"), -HUGE_VAL);
  ASSERT_TRUE(read_float_text("nan"));
  // NaN compares unequal even to itself, so equality cannot check it.
  EXPECT_TRUE(std::isnan(*read_float_text("NaN")));
}

TEST(FloatText, RefusesEverythingElse) {
  // strtod would accept some of these, such as 0x10, nan(1) and a leading blank.
  for (const char* text : {"", ".", "+", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1,5", "infinit", "nan(1)", "--1", "1.2.3"}) {
    EXPECT_EQ(read_float_text(text), std::nullopt) << text;
  }
}

TEST(FloatText, IgnoresTheProcessLocale) {
  // A locale with a decimal comma, where the machine has one; the reading stays the same.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name)) break;
  }
  EXPECT_EQ(read_float_text("1.25"), 1.25);
  EXPECT_EQ(read_float_text("1,25"), std::nullopt);
  // LC_NUMERIC is process-wide, so later tests would inherit it. The checks above are EXPECTs,
  // which do not return early, so this restore is reached.
  std::setlocale(LC_NUMERIC, previous.c_str());
}

}  // namespace
}  // namespace qor
