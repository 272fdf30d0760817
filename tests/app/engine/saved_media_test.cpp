/*
 * Checks the rules for saved image and video names, the request bodies built from them, the image
 * types accepted from the engine, and the headers of a partial video answer. Each validator's
 * result is turned into one string by media_outcome, so a table row can state either the accepted
 * value or the exact refusal. Where an input breaks two rules, the expected sentence also fixes
 * which rule is looked at first.
 */
#include "app/engine/saved_media.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/error_text.hpp"

namespace qor::app::engine {
namespace {

constexpr const char* kSelect = "Select a valid saved image";
constexpr const char* kUnsafe = "The saved image name is not a safe relative path";

// A parse failure is recorded without stopping the test, and the default value returned lets the
// remaining checks run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

using test::text_of;

// "ok:" and the accepted value, or the refusal.
std::string media_outcome(const Result<std::string>& r) { return r ? "ok:" + *r : text_of(r); }
// The compact text shows member order and any extra member, so a comparison covers the whole
// rebuilt body.
std::string media_outcome(const Result<json::Value>& r) { return r ? "ok:" + json::to_compact(*r) : text_of(r); }
// A status has no value to show, so success reads as plain "ok" in the tables.
std::string media_outcome(const Status& r) { return text_of(r); }

TEST(SavedImageName, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // 2048 characters is the longest name accepted, and one more gets the same refusal as an empty
  // name.
  std::string longest(2048, 'a');
  // An empty or overlong name asks for a selection, while a badly formed one is called unsafe.
  // Dots are judged by whole pieces between slashes: ".." is refused, but "..a" and "...png" are
  // ordinary names. The name with a zero byte is given its length, 7, because a plain literal
  // would end at that byte and test just "a".
  const Case cases[] = {
      {"  a/b.png \t", "ok:a/b.png"},
      {"\u3000a.png\u00a0", "ok:a.png"},  // Unicode blanks trimmed too
      {"   ", kSelect},
      {"", kSelect},
      {longest, "ok:" + longest},
      {longest + "b", kSelect},
      {" " + longest + " ", "ok:" + longest},  // the bound applies after trimming
      {"/abs.png", kUnsafe},
      {"a\\b.png", kUnsafe},
      {std::string("a\0b.png", 7), kUnsafe},
      {"a/", kUnsafe},
      {"a//b.png", kUnsafe},
      {"./a.png", kUnsafe},
      {"a/../b.png", kUnsafe},
      {"..", kUnsafe},
      {"..a/b.png", "ok:..a/b.png"},
      {"a/...png", "ok:a/...png"},
      {"C:/a.png", kUnsafe},  // drive prefixes are refused in any piece
      {"c:", kUnsafe},
      {"a/d:b.png", kUnsafe},
      {"a:b/c.png", kUnsafe},
      {"ab:c/d.png", "ok:ab:c/d.png"},  // only a letter and a colon at the start of a piece
      {"1:/a.png", "ok:1:/a.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_outcome(validate_saved_image_name(c.name)), c.expected) << c.name;
}

// The shared name rules come before the extension: an empty name gets the image sentence and a
// climbing path is called unsafe, though the latter ends in .mp4. The extension is matched in any
// case and keeps its spelling, and its dot is required, so "mp4" fails while ".mp4" passes.
TEST(SavedVideoName, NeedsMp4) {
  EXPECT_EQ(media_outcome(validate_saved_video_name(" clips/A.MP4 ")), "ok:clips/A.MP4");
  EXPECT_EQ(media_outcome(validate_saved_video_name(".mp4")), "ok:.mp4");
  EXPECT_EQ(media_outcome(validate_saved_video_name("a.mov")), "Select a valid saved video");
  EXPECT_EQ(media_outcome(validate_saved_video_name("mp4")), "Select a valid saved video");
  EXPECT_EQ(media_outcome(validate_saved_video_name("")), kSelect);
  EXPECT_EQ(media_outcome(validate_saved_video_name("../a.mp4")), kUnsafe);
}

TEST(SavedMediaRequests, AreRebuiltFromAcceptedMembers) {
  // The result carries the trimmed name and drops the unknown member x, so nothing unchecked is
  // passed on.
  EXPECT_EQ(media_outcome(validate_delete_request(parse(R"({"name":" a.png ","x":1})"))), R"(ok:{"name":"a.png"})");
  // A name that isn't a string, and a body that isn't an object, are both treated as a missing
  // name.
  EXPECT_EQ(media_outcome(validate_delete_request(parse(R"({"name":5})"))), kSelect);
  EXPECT_EQ(media_outcome(validate_delete_request(parse(R"("a.png")"))), kSelect);
  EXPECT_EQ(media_outcome(validate_delete_request(parse(R"({"name":"a/../b"})"))), kUnsafe);

  // The input gives reviewed first and the result gives name first, which shows a fixed order of
  // its own.
  EXPECT_EQ(media_outcome(validate_review_request(parse(R"({"reviewed":false,"name":"a.png","z":0})"))),
            R"(ok:{"name":"a.png","reviewed":false})");
  // The text "true" doesn't count as a boolean.
  EXPECT_EQ(media_outcome(validate_review_request(parse(R"({"name":"a.png","reviewed":"true"})"))),
            "Choose whether to file or restore the image");
  EXPECT_EQ(media_outcome(validate_review_request(parse(R"({"reviewed":true})"))), kSelect);
  // The flag is looked at before the name's rules.
  EXPECT_EQ(media_outcome(validate_review_request(parse(R"({"name":"/a.png"})"))),
            "Choose whether to file or restore the image");
  EXPECT_EQ(media_outcome(validate_review_request(parse(R"({"name":"/a.png","reviewed":true})"))), kUnsafe);

  EXPECT_EQ(media_outcome(validate_preview_state_request(parse(R"({"previewState":"covered","name":" a.png"})"))),
            R"(ok:{"name":"a.png","previewState":"covered"})");
  // The state is matched by exact case, so the lowercase form is needed even though the refusal
  // writes it with a capital.
  EXPECT_EQ(media_outcome(validate_preview_state_request(parse(R"({"name":"a.png","previewState":"Revealed"})"))),
            "Choose Covered or Revealed");
  EXPECT_EQ(media_outcome(validate_preview_state_request(parse(R"({"name":"a.png"})"))), "Choose Covered or Revealed");
  // The name's rules are looked at before the state.
  EXPECT_EQ(media_outcome(validate_preview_state_request(parse(R"({"name":"a\\b","previewState":"x"})"))), kUnsafe);
}

// The type is cut at the semicolon, trimmed and lowercased before it is compared, and the result
// holds that plain form without parameters. A missing header and an empty one are refused alike,
// as is the common misspelling image/jpg.
TEST(EngineImageType, AcceptsPngJpegAndWebpInAnyCase) {
  const char* bad = "AI Qor Studio did not return a supported image";
  EXPECT_EQ(media_outcome(check_engine_image_type("IMAGE/PNG; charset=x")), "ok:image/png");
  EXPECT_EQ(media_outcome(check_engine_image_type(" image/jpeg ;q=1")), "ok:image/jpeg");
  EXPECT_EQ(media_outcome(check_engine_image_type("image/webp")), "ok:image/webp");
  EXPECT_EQ(media_outcome(check_engine_image_type("image/jpg")), bad);
  EXPECT_EQ(media_outcome(check_engine_image_type("image/gif")), bad);
  EXPECT_EQ(media_outcome(check_engine_image_type(std::nullopt)), bad);
  EXPECT_EQ(media_outcome(check_engine_image_type("")), bad);
}

TEST(VideoRangeResponse, IsCheckedAgainstItsStatusRangeAndLength) {
  // This sentence is for a range that can't be read or doesn't fit the total or the body length;
  // the next is for a total that can't be read, and for every bad 416 answer below.
  const char* range = "The local engine returned an invalid video byte range.";
  const char* size = "The local engine returned an invalid video size.";
  struct Case {
    int status;
    std::optional<std::string> content_range;
    std::uint64_t length;
    std::string expected;
  };
  // Range ends are inclusive, so 0-1023 means 1023 - 0 + 1 = 1024 bytes, and the total must be at
  // least 1024. The range 5-4 works out at 0 bytes and would match its length of 0, so the order
  // of the ends needs its own check. The total may reach 536870912 bytes (512 MiB) and the body
  // 8388608 (8 MiB). The twenty-digit total doesn't fit in 64 bits and counts as unreadable. An
  // oversized body is refused before the status is judged, as the first 404 row shows.
  const Case cases[] = {
      {206, "bytes 0-1023/5000", 1024, "ok"},
      {206, "bytes +0-+1023/+5000", 1024, "ok"},
      {206, "bytes 0-1023/5000", 1000, range},
      {206, "bytes 0-1023/1023", 1024, range},
      {206, "bytes 0-1023/0", 1024, range},
      {206, "bytes 5-4/5000", 0, range},
      {206, "bytes 0-1023/536870913", 1024, range},
      {206, "bytes 0-1023/536870912", 1024, "ok"},
      {206, "Bytes 0-1023/5000", 1024, "The local engine omitted the video byte range."},
      {206, std::nullopt, 1024, "The local engine omitted the video byte range."},
      {206, "bytes 0-1023", 1024, range},
      {206, "bytes 01023/5000", 1024, range},
      {206, "bytes x-1023/5000", 1024, range},
      {206, "bytes 0- 1023/5000", 1024, range},
      {206, "bytes 0-1023/", 1024, size},
      {206, "bytes 0-1023/99999999999999999999", 1024, size},
      {206, "bytes 0-1023/5000/1", 1024, size},
      {206, "bytes 0-1023/+", 1024, size},
      {416, "bytes */5000", 0, "ok"},
      {416, "bytes */+5000", 123, "ok"},  // the body length is not compared
      {416, "bytes */536870913", 0, size},
      {416, "bytes */", 0, size},
      {416, "bytes */0", 0, size},
      {416, std::nullopt, 0, size},
      {200, std::nullopt, 1, "ok"},
      {200, std::nullopt, 0, "The local engine returned an invalid complete video response."},
      {200, "bytes 0-0/1", 1, "The local engine returned an invalid complete video response."},
      {200, std::nullopt, 8'388'608, "ok"},
      {200, std::nullopt, 8'388'609, "The local engine returned an oversized video range."},
      {404, std::nullopt, 8'388'609, "The local engine returned an oversized video range."},
      {404, std::nullopt, 10, "The local engine returned an invalid video status."},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which outlives the call, and stays empty when
    // the row has no header.
    std::optional<std::string_view> header;
    if (c.content_range) header = *c.content_range;
    EXPECT_EQ(media_outcome(parse_video_range_response(c.status, header, c.length)), c.expected)
        << c.status << " " << c.content_range.value_or("(none)") << " " << c.length;
  }
}

}  // namespace
}  // namespace qor::app::engine
