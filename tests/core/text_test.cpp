#include <string>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace qor {
namespace {

TEST(Text, AcceptsOnlyStrictUtf8) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                   // é
      {"\xe2\x82\xac", true},               // €
      {"\xf0\x9f\x98\x80", true},           // U+1F600
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {std::string("a\0b", 3), true},       // NUL is valid UTF-8
      {"\x80", false},                      // lone continuation
      {"\xc3", false},                      // truncated
      {"\xe2\x82", false},                  // truncated
      {"\xc0\x80", false},                  // overlong NUL
      {"\xc1\xbf", false},                  // overlong
      {"\xe0\x80\xaf", false},              // overlong '/'
      {"\xf0\x8f\xbf\xbf", false},          // overlong U+FFFF
      {"\xed\xa0\x80", false},              // surrogate U+D800
      {"\xed\xbf\xbf", false},              // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3\x28", false},                  // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(count_code_points(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(count_code_points("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);

  std::size_t pos = 1;
  EXPECT_EQ(next_code_point("a\xe2\x82\xac", pos), U'\u20ac');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(next_code_point("a\xe2\x82\xac", pos), std::nullopt);
}

TEST(Text, FirstCodePointsNeverSplitsOne) {
  EXPECT_EQ(first_code_points("ab\xc3\xa9\xe2\x82\xac", 3), "ab\xc3\xa9");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("ab", 0), "");
  EXPECT_EQ(first_code_points("a\xffz", 3), "a");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      // U+3000, U+00A0, U+0085, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F
      {"\xe3\x80\x80\xc2\xa0\xc2\x85x\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a", "x"},
      {"\xe2\x80\xa8\xe2\x80\xa9y\xe2\x80\xaf\xe2\x81\x9f", "y"},
      // Not white space: zero-width space U+200B, U+180E, NUL.
      {"\xe2\x80\x8b" "a\xe2\x80\x8b", "\xe2\x80\x8b" "a\xe2\x80\x8b"},
      {"\xe1\xa0\x8e" "a", "\xe1\xa0\x8e" "a"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},
      // Trimming stops at bytes that are not UTF-8.
      {" \xff ", "\xff"},
      {" a\xc2", "a\xc2"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_unicode_white_space(in), out) << in;
  }
  EXPECT_EQ(trim_unicode_white_space_start(" a "), "a ");
  EXPECT_EQ(trim_unicode_white_space_end(" a "), " a");
  EXPECT_TRUE(is_blank("\xe3\x80\x80 \t"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_TRUE(contains_white_space("https://a\xc2\xa0" "b"));
  EXPECT_FALSE(contains_white_space("https://ab"));
}

TEST(Text, JudgesBoundedTextByItsTrimmedForm) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
  } cases[] = {
      {"abc", 3, true},
      {"  abc \t", 3, true},            // length counts the trimmed text
      {"abcd", 3, false},
      {"", 3, false},
      {" \xe3\x80\x80 ", 3, false},     // only white space
      {"\xc3\xa9", 2, true},            // bytes, not characters
      {"\xc3\xa9", 1, false},
      {"a\x01" "b", 5, false},          // control inside
      {"a\x7f", 5, false},
      {"a\xc2\x9f", 5, false},          // C1 control
      {"a\xc2\xa0", 1, true},           // U+00A0 is white space, trimmed
      {"a\xc2\x85", 1, true},           // U+0085 is white space and a control: trimmed first
      {"a\xc2\x85" "b", 5, false},
      {"a\xff", 5, false},              // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bounded_text(c.text, c.max), c.ok) << c.text << " / " << c.max;
  }
  EXPECT_TRUE(contains_control_char("a\tb"));
  EXPECT_FALSE(contains_control_char("a b\xc2\xa0"));
  EXPECT_TRUE(is_control_char(0x9f));
  EXPECT_FALSE(is_control_char(0xa0));
}

TEST(Text, ChangesTheCaseOfAsciiLettersOnly) {
  EXPECT_EQ(ascii_lowercase("AbC-\xc3\x89"), "abc-\xc3\x89");  // É untouched
  EXPECT_EQ(ascii_upper('a'), 'A');
  EXPECT_EQ(ascii_upper('Z'), 'Z');
  EXPECT_EQ(ascii_upper('1'), '1');
  EXPECT_EQ(ascii_upper('\xc3'), '\xc3');
  EXPECT_TRUE(ascii_iequals("Image/PNG", "image/png"));
  EXPECT_FALSE(ascii_iequals("image/png", "image/pn"));
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));
}

TEST(Text, RefusesCapitalsAndOtherSignsInLowerIdentifiers) {
  EXPECT_TRUE(is_lower_identifier("a.b_c-9", 128));
  EXPECT_TRUE(is_lower_identifier(std::string(128, 'x'), 128));
  EXPECT_FALSE(is_lower_identifier(std::string(129, 'x'), 128));
  EXPECT_FALSE(is_lower_identifier("", 128));
  EXPECT_FALSE(is_lower_identifier("Abc", 128));
  EXPECT_FALSE(is_lower_identifier("a+b", 128));
}

TEST(Text, AcceptsAsciiWordIdsUpToTheirLength) {
  EXPECT_TRUE(is_ascii_word_id("Model_2-b", 100));
  EXPECT_TRUE(is_ascii_word_id(std::string(100, 'x'), 100));
  EXPECT_FALSE(is_ascii_word_id(std::string(101, 'x'), 100));
  EXPECT_FALSE(is_ascii_word_id("", 100));
  EXPECT_FALSE(is_ascii_word_id("a.b", 100));
  EXPECT_FALSE(is_ascii_word_id("a b", 100));
  EXPECT_FALSE(is_ascii_word_id("caf\xc3\xa9", 100));
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidRunOnce) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                      // a sequence cut short stands for one replacement
      {"\xe2\x82" "a", r + "a"},
      {"\xf0\x80\x80", r + r + r},          // overlong lead: each byte on its own
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x8f\xbf", r},                  // the start of U+10FFFF, cut short
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qor
