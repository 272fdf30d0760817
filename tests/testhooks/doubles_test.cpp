/*
 * Scripts an opener and a set of dialogs, then checks both what they answer and what they
 * recorded. The dialogs take their answers from one queue shared by all kinds, so a test must
 * script them in the order the code will ask.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "testhooks/dialogs_double.hpp"
#include "testhooks/opener_double.hpp"

namespace qor::testhooks {
namespace {

TEST(Doubles, RecordAndAnswerAsScripted) {
  RecordingOpener opener;
  ASSERT_TRUE(opener.open_folder("/a"));
  opener.fail_with("no desktop");
  EXPECT_EQ(opener.open_url("https://x").error().message, "no desktop");
  // The failed call is listed too, after the one that succeeded.
  EXPECT_EQ(opener.calls(), (std::vector<RecordingOpener::Call>{{RecordingOpener::Call::Kind::folder, "/a"},
                                                                 {RecordingOpener::Call::Kind::url, "https://x"}}));

  using Kind = ScriptedDialogs::Kind;
  ScriptedDialogs dialogs;
  dialogs.answer_path(Kind::save_file, std::filesystem::path("/out/b.zip"));
  dialogs.answer_path(Kind::open_file, std::nullopt);
  dialogs.answer_confirm(true);
  platform::FileDialogRequest save{"Export", {{"ZIP support bundle", {"zip"}}}, std::nullopt, "b.zip"};
  EXPECT_EQ(dialogs.save_file(save).value_or(std::nullopt), std::filesystem::path("/out/b.zip"));
  // Cancelling is a successful result holding an empty optional, so the two layers are tested
  // separately.
  auto cancelled = dialogs.open_file({});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // Asking for another dialog than the one scripted next fails visibly.
  EXPECT_EQ(dialogs.show_message({}).error().message, "scripted confirm but asked for show_message");
  // The mismatched request left the confirmation in the queue, so it is still there to be taken.
  EXPECT_EQ(dialogs.confirm({"Delete?", "Sure?", platform::MessageKind::warning}).value_or(false), true);
  EXPECT_EQ(dialogs.pending(), 0u);
  // Three answers but four requests, because the mismatched one is recorded as well.
  ASSERT_EQ(dialogs.requests().size(), 4u);
  EXPECT_EQ(std::get<platform::FileDialogRequest>(dialogs.requests()[0].details), save);
}

}  // namespace
}  // namespace qor::testhooks
