/*
 * Answers file, folder and save dialogs from the lines of a text file named by an environment
 * variable, one line a dialog whatever its kind, while messages pass through to the dialogs
 * behind. Without the variable those dialogs are handed back themselves.
 */
#include "testhooks/dialog_answers.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.hpp"

namespace qor::testhooks {
namespace {

namespace fs = std::filesystem;

// The real dialogs behind the answers: only messages and confirmations may reach them.
class RealDialogs final : public platform::Dialogs {
 public:
  int messages = 0;
  // Fails when reached, so a path or a cancellation seen by the test can only come from the
  // answers file.
  Result<std::optional<fs::path>> open_file(const platform::FileDialogRequest&) override { return fail("shown"); }
  Result<std::optional<fs::path>> pick_folder(const platform::FileDialogRequest&) override { return fail("shown"); }
  Result<std::optional<fs::path>> save_file(const platform::FileDialogRequest&) override { return fail("shown"); }
  Status show_message(const platform::MessageRequest&) override {
    ++messages;
    return {};
  }
  Result<bool> confirm(const platform::MessageRequest&) override { return true; }
};

TEST(DialogAnswers, FileFolderAndSaveDialogsTakeTheLinesInOrder) {
  test::TempDir tmp;
  // The empty middle line counts as an answer: it cancels the save dialog below with nullopt.
  const fs::path answers = tmp.write("answers.txt", "/a/package.qormodel\n\n/b/folder\n");
  auto real = std::make_shared<RealDialogs>();
  platform::Environment env;
  env.set(kDialogAnswersVariable, answers.string());
  std::shared_ptr<platform::Dialogs> dialogs = dialogs_with_answers(real, env);

  EXPECT_EQ(dialogs->open_file({}).value(), fs::path("/a/package.qormodel"));
  EXPECT_EQ(dialogs->save_file({}).value(), std::nullopt);
  EXPECT_EQ(dialogs->pick_folder({}).value(), fs::path("/b/folder"));
  // Running out is an error of its own; falling through to the real dialog would give "shown".
  EXPECT_EQ(dialogs->open_file({}).error().message, "No test dialog answer is left in " + answers.string());
  // Lines added later are taken in turn.
  tmp.write("answers.txt", "/a/package.qormodel\n\n/b/folder\n/c/more\n");
  // The rewritten file repeats the three used lines, yet the fourth is taken: the position is
  // kept, and the failed request did not advance it.
  EXPECT_EQ(dialogs->open_file({}).value(), fs::path("/c/more"));
  EXPECT_TRUE(dialogs->show_message({}));
  EXPECT_EQ(real->messages, 1);
}

TEST(DialogAnswers, WithoutTheVariableTheRealDialogsAnswer) {
  auto real = std::make_shared<RealDialogs>();
  EXPECT_EQ(dialogs_with_answers(real, platform::Environment()), real);
}

}  // namespace
}  // namespace qor::testhooks
