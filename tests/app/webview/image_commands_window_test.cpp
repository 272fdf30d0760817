// The image and style commands in the real program, through the page's bridge, against the
// stand-in engine the studio starts itself: a pasted PNG comes back by its token and is
// discarded, the archive and style engine documents arrive, and the checks refuse before any
// request reaches the engine (its request log shows none).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/webview/studio_window_test.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using ImageCommandsInTheStudio = StudioWindowTest;

constexpr std::string_view kImageCommandsPageScript = R"js(
  const call = callCommand;
  const out = {};
  out.ensure = await call("ensure_backend_running", {});
  let folders = await call("get_archive_folders", {});
  for (const end = Date.now() + 240000; !folders.ok && Date.now() < end; folders = await call("get_archive_folders", {})) {
    await sleep(500);
  }
  out.folders = folders;
  out.engines = await call("get_style_engines", {});
  const png = "data:image/png;base64," +
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  out.png = png;
  out.paste = await call("upload_clipboard_image", { dataUrl: png });
  const token = out.paste.ok && out.paste.value ? String(out.paste.value.token) : "";
  out.uploaded = await call("get_uploaded_image", { token: "  " + token + "\t " });
  out.discard = await call("discard_uploaded_image", { token: " " + token + " " });
  out.afterDiscard = await call("get_uploaded_image", { token });
  out.refused = {
    active: await call("get_active_image", { kind: "Preview" }),
    style: await call("get_style_image", { name: "" }),
    remove: await call("delete_image", { request: { name: "a/../b.png" } }),
    paste: await call("upload_clipboard_image", { dataUrl: "iVBORw0KGgo=" }),
  };
  return JSON.stringify(out);
)js";

TEST_F(ImageCommandsInTheStudio, APastedImageComesBackByItsTokenAndChecksRefuseBeforeSending) {
  ASSERT_NO_FATAL_FAILURE(open({.name = "images", .page_script = kImageCommandsPageScript}));
  const json::Value& report = *page.json;
  const std::string& seen = page.text;

  // The engine's own documents.
  ASSERT_EQ(text_at(report, {"folders", "ok"}), "<true>") << seen;
  EXPECT_TRUE(member(report, {"folders", "value", "folders"})->if_array()) << seen;
  EXPECT_EQ(text_at(report, {"engines", "ok"}), "<true>") << seen;
  EXPECT_EQ(text_at(report, {"engines", "value", "assistant", "taggerAvailable"}), "<true>") << seen;
  EXPECT_TRUE(member(report, {"engines", "value", "assistant", "models"})->if_array()) << seen;

  // The paste gives a token; the token, blanks around it, shows the same image; discarding it
  // passes the engine's confirm-header check, and the image is gone after.
  ASSERT_EQ(text_at(report, {"paste", "ok"}), "<true>") << seen;
  const std::string token = text_at(report, {"paste", "value", "token"});
  EXPECT_FALSE(token.empty() || token.starts_with("<")) << seen;
  EXPECT_EQ(text_at(report, {"uploaded", "value"}), text_at(report, {"png"})) << seen;
  EXPECT_EQ(text_at(report, {"discard", "ok"}), "<true>") << seen;
  EXPECT_EQ(text_at(report, {"discard", "value", "discarded"}), "<true>") << seen;
  EXPECT_EQ(text_at(report, {"afterDiscard", "error"}), "The requested image is no longer available") << seen;

  EXPECT_EQ(text_at(report, {"refused", "active", "error"}), "Select preview or output image data") << seen;
  EXPECT_EQ(text_at(report, {"refused", "style", "error"}), "Select a valid saved image") << seen;
  EXPECT_EQ(text_at(report, {"refused", "remove", "error"}), "The saved image name is not a safe relative path")
      << seen;
  EXPECT_EQ(text_at(report, {"refused", "paste", "error"}),
            "Paste a PNG, JPEG, WebP, BMP, GIF, TIFF, or JPEG 2000 image.")
      << seen;

  // The engine logs every request it answers: the refused ones never reached it, and the one
  // paste was posted once.
  const std::string log = test::read_file(tmp / "root/local/AI Qorvane Standalone/logs/backend.log");
  ASSERT_NE(log.find("/api/discard-upload"), std::string::npos) << log;
  EXPECT_EQ(log.find("/api/image?"), std::string::npos) << log;
  EXPECT_EQ(log.find("/api/style-image"), std::string::npos) << log;
  EXPECT_EQ(log.find("/api/delete-image"), std::string::npos) << log;
  const auto upload = log.find("POST /api/upload-image");
  ASSERT_NE(upload, std::string::npos) << log;
  EXPECT_EQ(log.find("POST /api/upload-image", upload + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace qor::app::webview
