// The video commands and the support commands in the real program, driven from its page with the
// stand-in engine: a private grant for the sample video, the diagnostics with a log the test
// wrote before the start, and a support bundle written over an older one through the save dialog
// (answered from a file by the test hooks).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/webview/studio_window_test.hpp"
#include "core/hex.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::webview {
namespace {

using namespace studio_test;
using VideoServiceAndSupportBundleWindow = StudioWindowTest;

constexpr std::string_view kVideoSupportPageScript = R"(
  const bridge = window.__QOR__;
  const call = async (command, args = {}) => {
    try {
      return { ok: true, value: await bridge.invoke(command, args) };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  };
  const out = {};
  out.engine = await call("ensure_backend_running");
  out.open = await call("open_video_media", { name: "qor-motion/samples/stand-in.mp4" });
  const token = out.open.ok ? out.open.value.token : "";
  out.revoked = await call("revoke_video_media", { token });
  out.revokedAgain = await call("revoke_video_media", { token });
  out.metadataPng = await call("get_video_metadata", { name: "clip.png" });
  out.diagnostics = await call("get_support_diagnostics");
  out.cancelled = await call("export_support_bundle");
  out.exported = await call("export_support_bundle");
  return JSON.stringify(out);
)";

// A command's output, or what went wrong.
std::string output_of(const test::TempDir& tmp, const std::string& name, const std::string& program,
                      std::vector<std::string> args) {
  auto ran = run(tmp, name, program, std::move(args), platform::Environment::current(), std::chrono::seconds(60));
  if (!ran || !ran->status.success()) return "<" + program + " failed>";
  return ran->out;
}

std::string first_word(const std::string& text) { return text.substr(0, text.find_first_of(" \n")); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(VideoServiceAndSupportBundleWindow, GrantsDiagnosticsAndTheBundleThroughTheRealProgram) {
  // An earlier run's log; the engine's launch shifts it to backend.log.2.
  const fs::path local = tmp / "root/local/AI Qorvane Standalone";
  fs::create_directories(local / "logs");
  fs::permissions(local, fs::perms::owner_all);
  fs::permissions(local / "logs", fs::perms::owner_all);
  std::string earlier;
  for (int i = 0; i < 500; ++i) earlier += "[engine] an earlier run, line " + std::to_string(i) + "\n";
  tmp.write("root/local/AI Qorvane Standalone/logs/backend.log.1", earlier);
  ::chmod((local / "logs/backend.log.1").c_str(), 0600);
  const fs::path rotated = local / "logs/backend.log.2";

  // The bundle the export replaces, and the dialog's answers: cancel, then that file.
  const fs::path bundle = tmp / "out/bundle.zip";
  tmp.write("out/bundle.zip", "an older bundle");
  const fs::path answers = tmp.write("dialog-answers.txt", "\n" + bundle.string() + "\n");

  ASSERT_NO_FATAL_FAILURE(open({.name = "video-support",
                                .page_script = kVideoSupportPageScript,
                                .prepare = [&answers](const test::TempDir&, platform::Environment& env) {
                                  env.set("QORVANE_TEST_DIALOG_ANSWERS", answers.string());
                                }}));
  const json::Value& report = *page.json;
  const std::string seen = json::to_compact(report);
  ASSERT_EQ(text_at(report, {"engine", "error"}), "<absent>") << seen;

  // Private playback: a grant for the sample video, revoked once.
  const std::string token = text_at(report, {"open", "value", "token"});
  EXPECT_TRUE(is_lower_hex(token, 64)) << seen;
  EXPECT_EQ(text_at(report, {"open", "value", "url"}), "qor-media://localhost/" + token);
  EXPECT_EQ(json::to_compact(*member(report, {"revoked", "value"}), json::KeyOrder::sorted), R"({"ok":true,"revoked":true})");
  EXPECT_EQ(json::to_compact(*member(report, {"revokedAgain", "value"}), json::KeyOrder::sorted), R"({"ok":true,"revoked":false})");
  EXPECT_EQ(text_at(report, {"metadataPng", "error"}), "Select a valid saved video");

  // The diagnostics tell the truth about the host and describe the log written before the start.
  const json::Value* diagnostics = member(report, {"diagnostics", "value"});
  ASSERT_TRUE(diagnostics) << seen;
  EXPECT_EQ(text_at(*diagnostics, {"format"}), "qor-support-diagnostics");
  EXPECT_EQ(text_at(*diagnostics, {"application", "os"}), "linux");
  EXPECT_EQ(text_at(*diagnostics, {"application", "architecture"}), first_word(output_of(tmp, "uname", "/usr/bin/uname", {"-m"})));
  EXPECT_EQ(json::to_compact(*diagnostics->find("privacy"), json::KeyOrder::sorted),
            R"({"mediaNamesIncluded":false,"nativePathsIncluded":false,"promptsIncluded":false,"rawLogsIncluded":false})");
  EXPECT_EQ(text_at(*diagnostics, {"engine", "connection"}), "ready");
  std::string listed;
  const json::Value* earlier_entry = nullptr;
  for (const json::Value& entry : *diagnostics->find("logs")->if_array()) {
    listed += text_at(entry, {"file"}) + " ";
    if (text_at(entry, {"file"}) == "backend.log.2") earlier_entry = &entry;
  }
  EXPECT_EQ(listed, "backend.log backend.log.2 ");
  ASSERT_TRUE(earlier_entry) << seen;
  EXPECT_EQ(json::to_compact(*earlier_entry->find("bytes")),
            first_word(output_of(tmp, "wc", "/usr/bin/wc", {"-c", rotated.string()})));
  EXPECT_EQ(text_at(*earlier_entry, {"sha256"}), first_word(output_of(tmp, "sha256sum", "/usr/bin/sha256sum", {rotated.string()})));

  // The bundle: a dismissed dialog writes nothing, then the older bundle is replaced.
  EXPECT_EQ(json::to_compact(*member(report, {"cancelled", "value"})), R"({"cancelled":true})");
  const json::Value* exported = member(report, {"exported", "value"});
  ASSERT_TRUE(exported) << seen;
  EXPECT_EQ(text_at(*exported, {"fileName"}), "bundle.zip");
  EXPECT_EQ(json::to_compact(*exported->find("bytes")), first_word(output_of(tmp, "wc-bundle", "/usr/bin/wc", {"-c", bundle.string()})));
  EXPECT_EQ(text_at(*exported, {"sha256"}), first_word(output_of(tmp, "sha256sum-bundle", "/usr/bin/sha256sum", {bundle.string()})));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp / "out")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bundle.zip"});

  // zipinfo: diagnostics.json then README.txt, stored, owner-only, 1980-01-01 00:00.
  std::vector<std::string> info = lines_of(output_of(tmp, "zipinfo", "/usr/bin/zipinfo", {bundle.string()}));
  // Archive, size and count, the two entries, the totals.
  ASSERT_EQ(info.size(), 5u) << test::read_file(tmp / "zipinfo.out");
  for (std::size_t i : {2u, 3u}) {
    std::istringstream fields(info[i]);
    std::string mode, version, host, size, kind, method, date, time, name;
    fields >> mode >> version >> host >> size >> kind >> method >> date >> time >> name;
    EXPECT_EQ(mode, "-rw-------") << info[i];
    EXPECT_EQ(method, "stor") << info[i];
    EXPECT_EQ(date + " " + time, "80-Jan-01 00:00") << info[i];
    EXPECT_EQ(name, i == 2 ? "diagnostics.json" : "README.txt") << info[i];
  }
  const std::string readme = output_of(tmp, "unzip-readme", "/usr/bin/unzip", {"-p", bundle.string(), "README.txt"});
  EXPECT_EQ(readme.size(), 204u);
  EXPECT_TRUE(readme.starts_with("AI Qor Studio support bundle\r\n\r\nThis bundle excludes prompts,")) << readme;
  const std::string inside = output_of(tmp, "unzip-diagnostics", "/usr/bin/unzip", {"-p", bundle.string(), "diagnostics.json"});
  auto document = json::parse(inside);
  ASSERT_TRUE(document) << inside;
  EXPECT_EQ(inside, json::to_pretty(*document, json::KeyOrder::sorted) + "\n");
  EXPECT_EQ(text_at(*document, {"format"}), "qor-support-diagnostics");
}

}  // namespace
}  // namespace qor::app::webview
