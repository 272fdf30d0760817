// The style image commands against a forged engine that records what reached it: what each
// command sends, and what its checks refuse before sending.
#include "app/studio/style_commands.hpp"

#include <gtest/gtest.h>

#include "media_engine.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using media_test::MediaEngine;

// Tables of calls go through the router to the forged media engine. One table lists what must
// arrive there, the other what must be refused with a given sentence and never arrive.
class StyleCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The forged engine's replies stand in for the engine's: they keep to no record.
    shell_.accept_any_answers();
    // Asserted in SetUp, since without the commands each row would fail for a reason that has
    // nothing to do with it.
    ASSERT_TRUE(install_style_commands(shell_.router(), engine_.link()));
  }

  MediaEngine engine_;
  testhooks::FakeShell shell_;
};

// Two kinds of command are told apart here. Analyse and save forward the whole request, so unknown
// keys, a bare number and the spaces in " ink " survive. The preview-state and delete commands
// build a new body from checked fields, so "x" and the unneeded previewState are dropped and the
// name is trimmed.
TEST_F(StyleCommandsTest, EachCommandSendsTheCheckedValueToItsRoute) {
  // Each row gives the command, its arguments, then the method, target and body expected, with no
  // body for a GET. Names are trimmed before they are encoded for the query: " styles/a b.png"
  // becomes styles%2Fa+b.png, with the slash as %2F and the inner space as a plus. Trimming covers
  // Unicode spaces too, so a folder of only U+2003, U+00A0 and U+3000 counts as blank.
  media_test::expect_sent(
      shell_, engine_,
      {
          {"get_style_engines", "{}", "GET", "/api/style-engines", std::nullopt},
          // A forwarded request is the same value encoded again: compact, keys in order.
          {"analyze_style_image", R"({"request":{"token":"up-1","guidance":" ink ","analyzer":"tagger","z":[1, 2]}})",
           "POST", "/api/assistant/analyze-image", R"({"analyzer":"tagger","guidance":" ink ","token":"up-1","z":[1,2]})"},
          {"analyze_style_image", R"({"request":7})", "POST", "/api/assistant/analyze-image", "7"},
          {"cancel_style_analysis", "{}", "POST", "/api/analyze-cancel", "{}"},
          {"save_style_image", R"({"request":{"token":"up-1","text":"a","engine":"caption","text":"b"}})", "POST",
           "/api/style-save", R"({"engine":"caption","text":"b","token":"up-1"})"},
          {"get_style_folders", "{}", "GET", "/api/style-folders", std::nullopt},
          // A blank folder asks for every style image, without a query string.
          {"get_style_history", R"({"folder":""})", "GET", "/api/style-history", std::nullopt},
          {"get_style_history", R"({"folder":"  \t"})", "GET", "/api/style-history", std::nullopt},
          {"get_style_history", R"({"folder":"\u2003\u00a0\u3000"})", "GET", "/api/style-history", std::nullopt},
          {"get_style_history", R"({"folder":" pastel/covered "})", "GET", "/api/style-history?folder=pastel%2Fcovered",
           std::nullopt},
          {"get_style_image", R"({"name":" styles/a b.png"})", "GET", "/api/style-image?name=styles%2Fa+b.png",
           std::nullopt, "", true},
          {"get_style_image_metadata", R"({"name":"styles/a.png"})", "GET",
           "/api/style-image-metadata?name=styles%2Fa.png", std::nullopt},
          {"set_style_preview_state", R"({"request":{"name":" styles/a.png ","previewState":"revealed","x":1}})",
           "POST", "/api/style-set-preview-state", R"({"name":"styles/a.png","previewState":"revealed"})"},
          {"delete_style_image", R"({"request":{"name":"  styles/a.png ","previewState":"covered"}})", "POST",
           "/api/style-delete", R"({"name":"styles/a.png"})", "X-Qor-Image-Delete"},
      });
}

// Blank and unsafe names get different sentences. A blank folder is allowed, as it means no
// filter, but a blank image name is refused.
TEST_F(StyleCommandsTest, ChecksRefuseBeforeAnythingIsSent) {
  constexpr const char* kUnsafe = "The saved image name is not a safe relative path";
  // The row with both a bad name, "a/./b.png", and a bad state, "Covered", expects the sentence
  // about the name, which fixes the order of the checks. State values are lower case: "Covered" is
  // refused even with a good name. A request that is a plain string has no name to read and is
  // answered like a blank one.
  media_test::expect_refused(
      shell_, engine_,
      {
          {"get_style_history", R"({"folder":"a/../b"})", kUnsafe},
          {"get_style_history", R"({"folder":"a\\b"})", kUnsafe},
          {"get_style_image", R"({"name":""})", "Select a valid saved image"},
          {"get_style_image_metadata", R"({"name":"   "})", "Select a valid saved image"},
          {"set_style_preview_state", R"({"request":{"name":"a.png","previewState":"Covered"}})",
           "Choose Covered or Revealed"},
          {"set_style_preview_state", R"({"request":{"name":"a/./b.png","previewState":"Covered"}})", kUnsafe},
          {"delete_style_image", R"({"request":{"name":"/a.png"}})", kUnsafe},
          {"delete_style_image", R"({"request":"a.png"})", "Select a valid saved image"},
      });
}

}  // namespace
}  // namespace qor::app::studio
