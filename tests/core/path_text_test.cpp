// Where a text names a path, and the same text with its paths replaced: paths after every kind of
// lead, quoted paths with spaces, file: URLs, and the texts that only look like paths.
#include "core/path_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor {
namespace {

struct RedactionCase {
  std::string_view text;
  std::string_view redacted;  // the text itself when it names no path
};

// An unquoted path runs to the next blank or line end, so the comma in /var/lib/a,/var/lib/b does
// not split it, while closing punctuation, as the dot in D:/data., stays outside. Between quotes a
// path may hold blanks up to the closing mark. An unclosed quote gives no such end: in "/a b the
// path stops after a, and b remains.
TEST(PathText, PathsInsideSentencesAreReplacedWhereTheyStand) {
  const RedactionCase cases[] = {
      {"installed runtime is outside its signed identity path: expected /s/runtimes/a/1.0.0, got /s/other/a",
       "installed runtime is outside its signed identity path: expected [private path], got [private path]"},
      {"read failed:/root/secret/x", "read failed:[private path]"},
      {"missing [/root/x]", "missing [[private path]]"},
      {"missing `/root/x`", "missing `[private path]`"},
      {"a,/root/x", "a,[private path]"},
      {"see file:///root/secret/manifest.json.", "see [private path]."},
      {"FILE:/etc/x and File://host/share", "[private path] and [private path]"},
      {"\"/home/u/My Files/a.bin\" is gone", "\"[private path]\" is gone"},
      {"open '/a b/c': denied", "open '[private path]': denied"},
      {"an unclosed \"/a b", "an unclosed \"[private path] b"},
      {"C:\\AIQorvane\\x failed", "[private path] failed"},
      {"\\\\server\\share\\x", "[private path]"},
      {"x\\\\y", "x[private path]"},
      {"at D:/data.", "at [private path]."},
      {"(/tmp/x)", "([private path])"},
      {"root=/srv/x; next", "root=[private path]; next"},
      {"x|/y", "x|[private path]"},
      {"{/y}", "{[private path]}"},
      {"/var/lib/a,/var/lib/b", "[private path]"},
      {"two:/a\n/b", "two:[private path]\n[private path]"},
      {"//host/x", "[private path]"},
      {"cannot stat \u2018/root/My Files/x\u2019: No such file", "cannot stat \u2018[private path]\u2019: No such file"},
      {"\u201e/srv/a\u201c fehlt, \u00ab/srv/b\u00bb aussi", "\u201e[private path]\u201c fehlt, \u00ab[private path]\u00bb aussi"},
      {"\u201cfile:///root/x\u201d", "\u201c[private path]\u201d"},
      {"\u2018/root/x", "\u2018[private path]"},
  };
  for (const RedactionCase& c : cases) {
    EXPECT_EQ(redact_path_texts(c.text), c.redacted) << c.text;
    EXPECT_TRUE(contains_path_text(c.text)) << c.text;
    // The replacement must not count as a path itself, or redacting a text twice would change it
    // again.
    EXPECT_FALSE(contains_path_text(c.redacted)) << c.redacted;
  }
}

// A slash inside a word, as in 3/4 or payload/lib/a.py, starts no path, nor does one standing
// alone. A drive needs a single letter before the colon, so QC:\x stays, and the file: inside
// profile:x is not taken for a URL scheme. An https URL is left whole, even where =/b appears in
// its query.
TEST(PathText, TextsThatOnlyLookLikePathsStayAsTheyAre) {
  const std::string_view texts[] = {
      "3/4",
      "16:9",
      "and/or",
      "50 / 50",
      "a/b/c",
      "w/o N/A 5 MB/s",
      "1/2 done",
      "https://licence.example/LICENSE",
      "see https://h/a?next=/b//c",
      "runtime@1.0.0",
      "zip entry source is not a regular file: payload/lib/a.py",
      "QC:\\x",
      "C:",
      "/",
      "\"/\"",
      "",
      "Managed Runtime",
      "[private path]",
      "profile:x",
      "\u20183/4\u2019 and \u201cand/or\u201d",
      "caf\u00e9/bar",
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(redact_path_texts(text), text) << text;
    EXPECT_FALSE(contains_path_text(text)) << text;
  }
}

}  // namespace
}  // namespace qor
