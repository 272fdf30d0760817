// The image, upload and archive commands against a forged engine that records what reached it:
// what each command sends, what its checks refuse before sending, the paste's size bound, and
// the picker through scripted dialogs.
#include "app/studio/image_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/studio/image_uploads.hpp"
#include "app/studio/pasted_image.hpp"
#include "core/base64.hpp"
#include "media_engine.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/dialogs_double.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using media_test::MediaEngine;
using testhooks::ScriptedDialogs;

// Expected when a name, folder or token is empty, blank or not a string. kUnsafe is expected when
// a value is there but its path is refused, as with a/../b.png, /a.png, a//b.png or a backslash.
// Both texts are spelled out here, so a reworded message fails these tests. The rows using
// kSelectActiveImage and kPasteKinds compare with shared constants and would follow a rewording.
constexpr const char* kSelect = "Select a valid saved image";
constexpr const char* kUnsafe = "The saved image name is not a safe relative path";

// Members are destroyed in reverse order of declaration, so the shell, whose router holds the
// installed commands, goes before the dialogs and the engine those commands were given. Keep
// shell_ last.
class ImageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The forged engine's replies stand in for the engine's: they keep to no record.
    shell_.accept_any_answers();
    // The commands get the link of the same engine_ whose seen() the tests read, and share
    // dialogs_ with the test, so an answer queued after installation still reaches the picker. A
    // failed assertion here makes gtest skip the test body.
    ASSERT_TRUE(install_image_commands(shell_.router(), {engine_.link(), dialogs_}));
  }

  MediaEngine engine_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  testhooks::FakeShell shell_;
};

TEST_F(ImageCommandsTest, EachCommandSendsTheCheckedValueToItsRoute) {
  // Each row gives a command, its JSON arguments, then the method, target and body that must
  // arrive. Query values are trimmed first and encoded afterwards: " a/b c.png" becomes
  // a%2Fb+c.png, with the slash as %2F and the inner space as a plus. "..a/b.png" passes because
  // its first segment merely starts with two dots; the refusal table has a/../b.png, where a whole
  // segment is "..". The delete and discard rows also name a header of their own.
  media_test::expect_sent(
      shell_, engine_,
      {
          {"get_archive_folders", "{}", "GET", "/api/folders", std::nullopt},
          {"get_archive_history", R"({"folder":"  qor-sketch/2024-05-01 "})", "GET",
           "/api/history?folder=qor-sketch%2F2024-05-01", std::nullopt},
          {"get_recent_image", R"({"name":" a/b c.png"})", "GET", "/api/recent-image?name=a%2Fb+c.png", std::nullopt,
           "", true},
          {"get_active_image", R"({"kind":"output"})", "GET", "/api/image?kind=output", std::nullopt, "", true},
          {"get_active_image", R"({"kind":"preview"})", "GET", "/api/image?kind=preview", std::nullopt, "", true},
          {"get_uploaded_image", R"({"token":" upload-1 "})", "GET", "/api/uploaded-image?token=upload-1",
           std::nullopt, "", true},
          {"get_image_metadata", R"({"name":"..a/b.png"})", "GET", "/api/image-metadata?name=..a%2Fb.png",
           std::nullopt},
          // The checks' objects go, never the page's: extra members stay behind, names are trimmed.
          {"set_image_preview_state", R"({"request":{"previewState":"covered","name":" a.png ","x":1}})", "POST",
           "/api/set-preview-state", R"({"name":"a.png","previewState":"covered"})"},
          {"delete_image", R"({"request":{"name":" m/a.png","also":true}})", "POST", "/api/delete-image",
           R"({"name":"m/a.png"})", "X-Qor-Image-Delete"},
          {"set_image_reviewed", R"({"request":{"reviewed":false,"name":"a.png","x":1}})", "POST",
           "/api/image-review", R"({"name":"a.png","reviewed":false})"},
          {"use_library_image", R"({"name":" m/a.png "})", "POST", "/api/use-library-image", R"({"name":"m/a.png"})"},
          {"discard_uploaded_image", R"({"token":"\t upload-1 "})", "POST", "/api/discard-upload",
           R"({"token":"upload-1"})", "X-Qor-Upload-Discard"},
      });
}

TEST_F(ImageCommandsTest, ChecksRefuseBeforeAnythingIsSent) {
  // Choices are matched exactly while names are trimmed: " output" and "Preview" are refused here,
  // yet " a.png " is accepted in the table of sent requests. Types are strict as well, so reviewed
  // must be a JSON boolean and the string "true" fails. The last row is bare base64 with no data:
  // header, which is refused for its form before its content matters.
  media_test::expect_refused(
      shell_, engine_,
      {
          {"get_active_image", R"({"kind":"Preview"})", std::string(kSelectActiveImage)},
          {"get_active_image", R"({"kind":" output"})", std::string(kSelectActiveImage)},
          {"get_archive_history", R"({"folder":""})", kSelect},
          {"get_archive_history", R"({"folder":"   "})", kSelect},
          {"get_recent_image", R"({"name":"a/../b.png"})", kUnsafe},
          {"get_uploaded_image", R"({"token":"up\\load"})", kUnsafe},
          {"get_image_metadata", R"({"name":"/a.png"})", kUnsafe},
          {"set_image_preview_state", R"({"request":{"name":"a.png","previewState":"Covered"}})",
           "Choose Covered or Revealed"},
          {"set_image_reviewed", R"({"request":{"name":"a.png","reviewed":"true"}})",
           "Choose whether to file or restore the image"},
          {"delete_image", R"({"request":{"name":5}})", kSelect},
          {"delete_image", R"({"request":{"name":"a/../b.png"}})", kUnsafe},
          {"use_library_image", R"({"name":"a//b.png"})", kUnsafe},
          {"discard_uploaded_image", R"({"token":""})", kSelect},
          {"upload_clipboard_image", R"({"dataUrl":"iVBORw0KGgo="})", std::string(kPasteKinds)},
      });
}

TEST_F(ImageCommandsTest, APasteIsPostedAsBareBytesWhateverTypeItDeclares) {
  // The header may be in capitals, or name webp or tiff although the bytes are a PNG. All three
  // must give the same request, which shows that the declared type neither decides acceptance here
  // nor travels on.
  for (std::string header : {"DATA:IMAGE/PNG;BASE64", "data:image/webp;base64", "data:image/tiff;base64"}) {
    SCOPED_TRACE(header);
    // The fixture's data URL is cut after its first comma, leaving the base64 text alone, and the
    // header under test is put in front of it.
    shell::Reply reply =
        shell_.invoke("upload_clipboard_image", R"({"dataUrl":")" + header + "," +
                                                    media_test::kPngDataUrl.substr(media_test::kPngDataUrl.find(',') + 1) +
                                                    R"("})");
    ASSERT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(reply.payload, R"({"route":"/api/upload-image"})");
    // The engine's record grows with each pass of the loop, so the last entry is the one this
    // paste produced.
    auto sent = engine_.seen().back();
    EXPECT_EQ(sent.method + " " + sent.target, "POST /api/upload-image");
    EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
    // The body is compared with the raw PNG, so the base64 text must have been decoded before
    // posting.
    EXPECT_EQ(sent.body, media_test::kPng);
  }
}

TEST_F(ImageCommandsTest, APasteOfFiftyMebibytesIsPostedAndOneByteMoreIsRefused) {
  const std::string header = "data:image/png;base64,";
  // With the limit at fifty mebibytes, 52,428,800 bytes, base64 takes 69,905,068 characters
  // including one padding sign. One byte more makes the count divisible by three and takes exactly
  // as many characters with no padding. The text length therefore can't tell the two pastes apart,
  // and the bound has to be checked on the decoded size.
  const std::string limit = header + base64_encode(Bytes(kMaxUploadImageBytes, 0x5a));
  // Called directly with the engine link instead of through the shell, so the typed error can be
  // read below.
  auto posted = upload_clipboard_image(limit, *engine_.link());
  ASSERT_TRUE(posted) << posted.error().message;
  {
    // The inner scope releases this copy of the record, with its very large body, before the
    // second large text is built.
    auto seen = engine_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.size(), kMaxUploadImageBytes);
  }

  const std::string over = header + base64_encode(Bytes(kMaxUploadImageBytes + 1, 0x5a));
  ASSERT_LE(over.size(), kMaxPastedTextBytes);  // refused for what it decodes to, not its length
  auto refused = upload_clipboard_image(over, *engine_.link());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kUploadTooLarge);
  // Still the one request from the accepted paste: the refusal came before anything was posted.
  EXPECT_EQ(engine_.seen().size(), 1u);
}

TEST_F(ImageCommandsTest, ThePickerAsksForOneInputImageAndACancelSendsNothing) {
  // The answer must be queued before the command runs. An empty optional stands for the user
  // closing the dialog without a choice.
  dialogs_->answer_path(ScriptedDialogs::Kind::open_file, std::nullopt);
  shell::Reply reply = shell_.invoke("pick_and_upload_image");
  ASSERT_TRUE(reply.ok) << reply.payload;
  // A cancel is a successful reply carrying JSON null, so the page can tell it from a failure.
  EXPECT_EQ(reply.payload, "null");
  EXPECT_TRUE(engine_.seen().empty());

  ASSERT_EQ(dialogs_->requests().size(), 1u);
  const auto& asked = dialogs_->requests()[0];
  EXPECT_EQ(asked.kind, ScriptedDialogs::Kind::open_file);
  // The request is compared as a whole, and the members not set here keep their defaults. If the
  // picker starts to set another one, this expectation must set it too.
  platform::FileDialogRequest expected;
  expected.title = "Choose an Input Image";
  expected.filters = {{"Images", {"png", "jpg", "jpeg", "webp", "bmp", "gif", "tif", "tiff", "jp2", "j2k", "jpf", "jpx"}}};
  EXPECT_EQ(std::get<platform::FileDialogRequest>(asked.details), expected);
}

TEST_F(ImageCommandsTest, APickedFileIsPostedEvenWhenChosenThroughALink) {
  test::TempDir tmp;
  const auto image = tmp.write("pictures/input.png", media_test::kPng);
  std::filesystem::create_symlink(image, tmp / "latest.png");
  // The dialog answers with the link's own path, not its target, so the upload has to follow the
  // link to obtain the PNG bytes checked below.
  dialogs_->answer_path(ScriptedDialogs::Kind::open_file, tmp / "latest.png");
  shell::Reply reply = shell_.invoke("pick_and_upload_image");
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, R"({"route":"/api/upload-image"})");
  ASSERT_EQ(engine_.seen().size(), 1u);
  EXPECT_EQ(engine_.seen()[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(engine_.seen()[0].body, media_test::kPng);
}

// A dialog implementation that fails the way a broken one would: by throwing.
class ThrowingDialogs final : public platform::Dialogs {
 public:
  // This is the call the picker makes. The other overrides exist to make the class complete and
  // return plain values.
  Result<std::optional<std::filesystem::path>> open_file(const platform::FileDialogRequest&) override {
    throw std::runtime_error("the dialog went away");
  }
  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FileDialogRequest&) override { return {}; }
  Result<std::optional<std::filesystem::path>> save_file(const platform::FileDialogRequest&) override { return {}; }
  Status show_message(const platform::MessageRequest&) override { return {}; }
  Result<bool> confirm(const platform::MessageRequest&) override { return false; }
};

// A plain TEST, because the fixture would install the commands with scripted dialogs.
TEST(ImageCommands, APickerThatStopsUnexpectedlyIsNamedInTheAnswer) {
  MediaEngine engine;
  testhooks::FakeShell shell;
  ASSERT_TRUE(install_image_commands(shell.router(), {engine.link(), std::make_shared<ThrowingDialogs>()}));
  shell::Reply reply = shell.invoke("pick_and_upload_image");
  EXPECT_FALSE(reply.ok);
  // The exception is caught and its what() text is appended to a fixed prefix, so the page gets a
  // failed reply instead of the exception leaving the command.
  EXPECT_EQ(reply.payload, "The image picker stopped unexpectedly: the dialog went away");
  EXPECT_TRUE(engine.seen().empty());
}

}  // namespace
}  // namespace qor::app::studio
