// The support diagnostics document and the inventory of the engine logs behind it.
#include "app/shell/support_diagnostics.hpp"

#include "app/shell/support_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::shell {
namespace {

namespace fs = std::filesystem;

// A fixed architecture keeps the expected documents the same on whatever machine runs the tests.
const HostIdentity kHost{"linux", "riscv64"};

// Text that does not parse fails the test but still returns a default value, so the caller can go
// on and report its own mismatches.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().message;
  return value ? *value : json::Value();
}

// Keeps a missing member apart from one that is present but null: the first reads "<absent>", the
// second "null". Keys are sorted so that the expected texts do not depend on insertion order.
std::string member(const json::Value& document, std::string_view key) {
  const json::Value* found = document.find(key);
  return found ? json::to_compact(*found, json::KeyOrder::sorted) : "<absent>";
}

// Looks the drive up in the status. The pointer is null both without a status and with a status
// that has no drive, whereas a drive of the wrong type is passed on as it is; the document treats
// these two cases differently.
json::Value build(const json::Value* status, const RuntimeRegistrySummary& registry = {},
                  const std::vector<ApplicationLogEntry>& logs = {}) {
  const json::Value* drive = status ? status->find("drive") : nullptr;
  return build_support_diagnostics("0.20.7", status, drive, registry, logs, kHost);
}

TEST(SupportBundleDiagnostics, WithoutAnEngineTheDocumentSaysSoAndKeepsItsFixedParts) {
  json::Value document = build(nullptr);
  EXPECT_EQ(json::to_compact(document, json::KeyOrder::sorted),
            R"({"application":{"architecture":"riscv64","os":"linux","product":"AI Qor Studio","version":"0.20.7"},)"
            R"("engine":{"connection":"unavailable"},"format":"qor-support-diagnostics","formatVersion":1,"logs":[],)"
            R"("privacy":{"mediaNamesIncluded":false,"nativePathsIncluded":false,"promptsIncluded":false,)"
            R"("rawLogsIncluded":false},"queue":{"status":"unavailable"},)"
            R"("runtimeRegistry":{"capabilities":[],"fingerprint":null,"generation":null},)"
            R"("storage":{"state":"unavailable"}})");
  // Written sorted, `application` comes first and `storage` last.
  const std::string pretty = json::to_pretty(document, json::KeyOrder::sorted);
  EXPECT_TRUE(pretty.starts_with("{\n  \"application\": {\n    \"architecture\": \"riscv64\",")) << pretty;
  EXPECT_TRUE(pretty.ends_with("  \"storage\": {\n    \"state\": \"unavailable\"\n  }\n}")) << pretty;
  // The real architecture varies with the machine, so it is only required to be non-empty.
  EXPECT_EQ(running_host().os, "linux");
  EXPECT_FALSE(running_host().architecture.empty());
}

TEST(SupportBundleDiagnostics, OnlyTheNamedMembersOfTheRightTypeAreCopied) {
  // Mixes members that belong in the document with ones that must stay out: the prompt, the raw
  // log lines and the drive's path.
  json::Value status = parsed(R"({
    "application": "com.tessaline.qorvane.standalone", "apiVersion": 6, "engineBuildId": "b",
    "capabilities": ["video-media-v1", 3], "runtimeSelection": {"fingerprint": "f", "registryGeneration": 4},
    "status": "running", "mediaType": "image", "stage": "denoise", "stageCompleted": 2, "stageTotal": 4,
    "batchIndex": 1, "batchCount": 3, "queuedBatchCount": 0, "workerActive": true, "npu": {"phase": "active"},
    "drive": {"ready": true, "state": "ready", "mode": "default", "mirrorMode": "off", "bypassed": false, "path": "/x"},
    "prompt": "a secret prompt", "logs": ["raw line"]})");
  // The capabilities are given out of order on purpose; the document is expected to list them
  // sorted.
  RuntimeRegistrySummary registry{"sel", 7, {"qor-torch-media@1", "qor-service-core@1"}};
  json::Value document = build(&status, registry, {{"backend.log", 12, std::string(64, 'a')}});
  // The members of runtimeSelection are lifted to this level under longer names. The capabilities
  // array is copied whole once it is an array, so the number 3 inside it survives.
  EXPECT_EQ(member(document, "engine"),
            R"({"apiVersion":6,"application":"com.tessaline.qorvane.standalone","capabilities":["video-media-v1",3],)"
            R"("connection":"ready","engineBuildId":"b","runtimeFingerprint":"f","runtimeRegistryGeneration":4})");
  // The nested npu.phase arrives here as the flat npuPhase.
  EXPECT_EQ(member(document, "queue"),
            R"({"batchCount":3,"batchIndex":1,"mediaType":"image","npuPhase":"active","queuedBatchCount":0,)"
            R"("stage":"denoise","stageCompleted":2,"stageTotal":4,"status":"running","workerActive":true})");
  EXPECT_EQ(member(document, "storage"),
            R"({"bypassed":false,"mirrorMode":"off","mode":"default","ready":true,"state":"ready"})");
  EXPECT_EQ(member(document, "runtimeRegistry"),
            R"({"capabilities":["qor-service-core@1","qor-torch-media@1"],"fingerprint":"sel","generation":7})");
  EXPECT_EQ(member(document, "logs"), R"([{"bytes":12,"file":"backend.log","sha256":")" + std::string(64, 'a') + "\"}]");
  // Searching the whole document catches a leak under any member, not just the ones compared
  // above.
  const std::string all = json::to_compact(document);
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(all.find("raw line"), std::string::npos);
  EXPECT_EQ(all.find("/x"), std::string::npos);

  // Wrong types are null: a negative or fractional version, a text for a flag, a drive that is no object.
  json::Value odd = parsed(R"({"apiVersion": -1, "workerActive": "yes", "stageTotal": 6.5, "capabilities": {},
                               "runtimeSelection": "f", "npu": [], "drive": "ready"})");
  json::Value shown = build(&odd);
  // The connection is still "ready" because a status was received, even though none of its members
  // could be used. Every expected key stays present, with null as its value.
  EXPECT_EQ(member(shown, "engine"),
            R"({"apiVersion":null,"application":null,"capabilities":null,"connection":"ready","engineBuildId":null,)"
            R"("runtimeFingerprint":null,"runtimeRegistryGeneration":null})");
  // A drive that is present but not an object gives null members, not the "unavailable" state that
  // a missing drive gives.
  EXPECT_EQ(member(shown, "storage"), R"({"bypassed":null,"mirrorMode":null,"mode":null,"ready":null,"state":null})");
  EXPECT_EQ(member(*shown.find("queue"), "workerActive"), "null");
  EXPECT_EQ(member(*shown.find("queue"), "stageTotal"), "null");
  // Tested apart from the -1 above, since a negative and a fractional number can fail for
  // different reasons.
  json::Value half = parsed(R"({"apiVersion": 6.5})");
  EXPECT_EQ(member(*build(&half).find("engine"), "apiVersion"), "null");
  // A reply without a drive member: storage unavailable.
  EXPECT_EQ(member(build(&half), "storage"), R"({"state":"unavailable"})");
}

class SupportBundleLogsTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  fs::path logs_ = tmp_ / "logs";
  void SetUp() override { fs::create_directories(logs_); }
  // Folds the error message and the file names into one text, so a single comparison covers both
  // outcomes. Each name is followed by a space, and an empty inventory gives an empty text.
  std::string names(const Result<std::vector<ApplicationLogEntry>>& entries) {
    if (!entries) return entries.error().message;
    std::string out;
    for (const auto& entry : *entries) out += entry.file + " ";
    return out;
  }
};

TEST_F(SupportBundleLogsTest, TheLogAndItsRotationsAreListedInOrderWithTheirDigests) {
  tmp_.write("logs/backend.log", "current\n");
  // Written from 5 down to 1 so that the order of creation differs from the expected listing. Each
  // size is 100 times the rotation number, which ties an entry's byte count to its file.
  for (int n = 5; n >= 1; --n) tmp_.write("logs/backend.log." + std::to_string(n), std::string(n * 100, 'x'));
  tmp_.write("logs/backend.txt", "other");
  // This name and backend.txt resemble the log's but must not be listed.
  tmp_.write("logs/qorvane-backend.log", "legacy");
  auto entries = inventory_application_logs(logs_);
  EXPECT_EQ(names(entries), "backend.log backend.log.1 backend.log.2 backend.log.3 backend.log.4 backend.log.5 ");
  ASSERT_TRUE(entries);
  // "current" and its newline make 8 bytes.
  EXPECT_EQ((*entries)[0].bytes, 8u);
  EXPECT_EQ((*entries)[0].sha256, digest_to_hex(sha256_bytes("current\n")));
  // The current log is at index 0, so index 3 is backend.log.3 with 3 * 100 bytes.
  EXPECT_EQ((*entries)[3].bytes, 300u);

  // Eight are taken; nine ("backend.log" and .1 to .8) are more than the inventory takes.
  for (int n = 6; n <= 7; ++n) tmp_.write("logs/backend.log." + std::to_string(n), "x");
  // backend.log and the rotations .1 to .7 make exactly eight.
  EXPECT_EQ(inventory_application_logs(logs_)->size(), 8u);
  // The ninth file turns the whole inventory into an error; the list is not cut down to eight.
  tmp_.write("logs/backend.log.8", "x");
  EXPECT_EQ(names(inventory_application_logs(logs_)), "The application log inventory exceeded its safety limit.");

  // A folder that is not there has no logs.
  EXPECT_EQ(names(inventory_application_logs(tmp_ / "none")), "");
}

TEST_F(SupportBundleLogsTest, LinksFoldersFifosAndOversizedLogsAreRefused) {
  tmp_.write("elsewhere.log", "secret");
  // The link's target is an ordinary readable file, so only the link itself can cause the refusal.
  // Each case here removes its entry before the next one starts, or the earlier entry would go on
  // causing the same message.
  fs::create_symlink(tmp_ / "elsewhere.log", logs_ / "backend.log.1");
  EXPECT_EQ(names(inventory_application_logs(logs_)), "An application log is redirected or exceeds its safety limit.");
  fs::remove(logs_ / "backend.log.1");

  fs::create_directory(logs_ / "backend.log.2");
  EXPECT_EQ(names(inventory_application_logs(logs_)), "An application log is redirected or exceeds its safety limit.");
  fs::remove(logs_ / "backend.log.2");

  // A FIFO never blocks the inventory.
  ASSERT_EQ(::mkfifo((logs_ / "backend.log.3").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a blocking open
  // would hang the test instead of failing it.
  EXPECT_EQ(names(inventory_application_logs(logs_)), "An application log is redirected or exceeds its safety limit.");
  fs::remove(logs_ / "backend.log.3");

  // Exactly 64 MiB is hashed; one byte more is refused.
  const fs::path big = logs_ / "backend.log";
  { std::ofstream(big).put('\0'); }
  // Growing the file this way avoids writing 64 MiB from the test; the added part reads as zeros.
  // The stream above is closed by its own block before the size is changed.
  fs::resize_file(big, kMaxApplicationLogBytes);
  auto entries = inventory_application_logs(logs_);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].bytes, kMaxApplicationLogBytes);
  // One byte over the limit refuses the inventory as a whole, with the same message as a link or a
  // folder.
  fs::resize_file(big, kMaxApplicationLogBytes + 1);
  EXPECT_EQ(names(inventory_application_logs(logs_)), "An application log is redirected or exceeds its safety limit.");
  fs::remove(big);

  // The folder itself may not be a link.
  fs::create_symlink(logs_, tmp_ / "linked");
  // The link leads to the folder that was accepted a moment ago, now empty, so the refusal can
  // only come from the link.
  EXPECT_EQ(names(inventory_application_logs(tmp_ / "linked")), "The application log directory is redirected or unsafe.");
  tmp_.write("plain", "x");
  // A path that exists but is no folder is an error, unlike a missing folder, which gives an empty
  // list.
  EXPECT_EQ(names(inventory_application_logs(tmp_ / "plain")), "The application log directory is redirected or unsafe.");
}

TEST(SupportBundleCollect, AnUnavailableEngineOrCatalogNeverFailsTheDocument) {
  test::TempDir tmp;
  tmp.write("logs/backend.log", "line\n");
  SupportSources sources;
  sources.host = kHost;
  // An empty optional is how the source reports that no engine answered.
  sources.engine_status = [] { return std::optional<json::Value>(); };
  // Throws instead of returning an error, so the collection has to catch exceptions from this
  // source as well as check its result.
  sources.runtime_catalog = []() -> Result<RuntimeRegistrySummary> { throw std::runtime_error("catalog task died"); };
  sources.log_folder = [&tmp]() -> Result<fs::path> { return tmp / "logs"; };
  auto document = collect_support_diagnostics(sources);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(member(*document, "engine"), R"({"connection":"unavailable"})");
  EXPECT_EQ(member(*document, "runtimeRegistry"), R"({"capabilities":[],"fingerprint":null,"generation":null})");
  // The log is still inventoried although the engine and the catalog both failed.
  EXPECT_EQ(document->find("logs")->if_array()->size(), 1u);

  // The same source now fails through its result, the ordinary way, and the document must still be
  // made.
  sources.runtime_catalog = []() -> Result<RuntimeRegistrySummary> { return fail("no manager"); };
  EXPECT_TRUE(collect_support_diagnostics(sources));
  // The log folder is the exception: when it cannot be determined, the whole collection fails and
  // its message is passed on unchanged.
  sources.log_folder = []() -> Result<fs::path> { return fail("LOCALAPPDATA is unavailable for backend logs"); };
  EXPECT_EQ(collect_support_diagnostics(sources).error().message, "LOCALAPPDATA is unavailable for backend logs");
}

TEST(SupportBundleCollect, ThePageReceivesTheDocumentWithEveryObjectsKeysInByteOrder) {
  test::TempDir tmp;
  tmp.write("logs/backend.log", "line\n");
  SupportSources sources;
  sources.host = kHost;
  // The status is deliberately given with its keys out of byte order in part, and the catalog
  // below fails, so the reply combines engine data with an empty registry.
  sources.engine_status = [] {
    return std::optional<json::Value>(parsed(R"({"status":"idle","workerActive":false,"drive":{"state":"ready"}})"));
  };
  sources.runtime_catalog = []() -> Result<RuntimeRegistrySummary> { return fail("no catalog"); };
  sources.log_folder = [&tmp]() -> Result<fs::path> { return tmp / "logs"; };
  testhooks::FakeShell shell;
  // The second member is null here; the diagnostics command is answered without it.
  ASSERT_TRUE(install_support_commands(shell.router(), {sources, nullptr}));
  Reply reply = shell.invoke("get_support_diagnostics");
  ASSERT_TRUE(reply.ok) << reply.payload;
  // Collected a second time to compare with the reply. The two agree only because the sources and
  // the log stay the same and the document holds nothing that changes between two calls.
  auto document = collect_support_diagnostics(sources);
  ASSERT_TRUE(document);
  // The page's text must equal the sorted form exactly, so the order of keys is part of what is
  // compared, nested objects included.
  EXPECT_EQ(reply.payload, json::to_compact(*document, json::KeyOrder::sorted));
  EXPECT_TRUE(reply.payload.starts_with(R"({"application":{"architecture":"riscv64",)")) << reply.payload;
}

}  // namespace
}  // namespace qor::app::shell
