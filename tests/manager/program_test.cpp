// The built program, run as its callers run it: one request on standard input, JSON lines on
// standard output, the exit status at the end; stores are made for each test through the store's
// own publication.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "formats/package_fixture.hpp"
#include "manager_run.hpp"
#include "store/activation.hpp"
#include "store/catalog.hpp"
#include "support/signed_runtime.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {
namespace {

// A signed runtime the allowlist does not know, with a payload of its own.
FixtureRuntime foreign_runtime() {
  // The payload must share no content with service_runtime and hold no two equal files. The
  // uninstall test expects one stored object per file to be retained and then reclaimed, and a
  // shared object would break that count.
  return make_runtime({{"payload/LICENSE.txt", "foreign licence\n", false},
                       {"payload/data/model.bin", std::string(3000, 'm'), false},
                       {"payload/python/python.exe", "#!/bin/sh\nexec true\n", true}},
                      [](formats::RuntimeManifest& m) {
                        m.runtime_id = "qor-foreign-runtime";
                        m.provides = {{"qor-foreign", "1"}};
                      });
}

std::string key_text() { return service_runtime().signed_manifest.key_file; }

class ManagerProgram : public ManagerStoreTest {};

// One refused request with the single error line it must produce. The code and message are
// compared whole, so a change of wording fails the row.
struct RefusedCase {
  std::string name;
  std::string request;  // with ROOT and KEY standing for the store root and a valid key entry
  std::string code;
  std::string message;
};

// Replaces each ROOT and KEY with a complete JSON string, quotes included, so the words stand
// unquoted in the request. The search starts again from the front after each replacement, so a
// value must not contain the word it replaces, or the loop would not end. ROOT goes first, which
// means KEY inside the root path would be replaced too.
std::string fill(std::string request, const std::string& root) {
  for (auto [word, value] : {std::pair<std::string, std::string>{"ROOT", json_string(root)}, {"KEY", json_string(key_text())}}) {
    for (std::size_t at; (at = request.find(word)) != std::string::npos;) request.replace(at, word.size(), value);
  }
  return request;
}

// Splices its arguments in as raw JSON, so a row can pass a malformed or wrongly typed piece. The
// keys argument is the inside of the array: an empty string gives no publishers and "KEY,KEY"
// gives two. The action is list, which writes a progress line once it starts, so a missing
// progress line shows the request was refused earlier.
std::string with_context(std::string_view root, std::string_view keys, std::string_view target = kGoldenTarget,
                         std::string_view envelope = R"("format":"qorruntime-manager-request","formatVersion":1)") {
  return "{" + std::string(envelope) + R"(,"context":{"storeRoot":)" + std::string(root) +
         R"(,"trustedPublishers":[)" + std::string(keys) + R"(],"target":)" + std::string(target) +
         R"(},"action":{"type":"list"}})";
}

// Uses a folder of its own and publishes nothing into it, because these requests are refused
// before a store is needed.
class ManagerProgramRefusal : public ::testing::TestWithParam<RefusedCase> {
 protected:
  TempDir dir_;
};

TEST_P(ManagerProgramRefusal, GivesOneErrorLineAndNoProgress) {
  const RefusedCase& c = GetParam();
  ManagerRun run = run_manager(fill(c.request, (dir_ / "store").native()));
  // Comparing the whole output, not just the last line, is what proves that no progress line came
  // before the error.
  EXPECT_EQ(run.out, error_line(c.code, c.message) + "\n");
  // Status 1 goes with a failure reported as a JSON line; status 2, in the tests below, is for
  // runs that could not read their input or write their output.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

std::string key_id() { return service_runtime().signed_manifest.trusted().key_id; }

// Puts a comma before each entry but the first, so 0 gives an empty list and 2 gives KEY,KEY. The
// words are expanded later by fill, so the entries all become the same publisher.
std::string many_keys(int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) keys += std::string(i ? "," : "") + "KEY";
  return keys;
}

// Several rows carry more than one fault to fix the order of the checks. A relative root is
// reported before an empty publisher list. Seventeen equal keys plus "junk" make 18 entries, and
// the count is reported rather than the duplicates or the bad entry. RootTooLong is 2049
// characters: the slash and 2048 letters. UnknownAction lacks the other members too, but the
// reader stops at the closing quote of "explode", column 27. The two host rows show that a bad
// target is reported by the registry, hence registryFailed.
INSTANTIATE_TEST_SUITE_P(
    ManagerProgram, ManagerProgramRefusal,
    ::testing::Values(
        RefusedCase{"DuplicateKey", with_context("ROOT", "KEY,KEY"), "invalidRequest",
                    "duplicate trusted publisher: " + key_id()},
        RefusedCase{"RelativeRoot", with_context(R"("store/here")", "KEY"), "invalidRequest",
                    "runtime store root must be an absolute path"},
        RefusedCase{"DriveRelativeRoot", with_context(R"("C:runtime")", "KEY"), "invalidRequest",
                    "runtime store root must be an absolute path"},
        RefusedCase{"EmptyRoot", with_context(R"("")", "KEY"), "invalidRequest", "runtime store root is invalid"},
        RefusedCase{"RootWithNul", with_context(R"("/a\u0000b")", "KEY"), "invalidRequest",
                    "runtime store root is invalid"},
        RefusedCase{"RootTooLong", with_context(json_string("/" + std::string(2048, 'r')), "KEY"), "invalidRequest",
                    "runtime store root is invalid"},
        RefusedCase{"RootFaultBeforePublisherFault", with_context(R"("relative")", ""), "invalidRequest",
                    "runtime store root must be an absolute path"},
        RefusedCase{"NoPublisher", with_context("ROOT", ""), "invalidRequest",
                    "trusted publisher count must be between 1 and 16"},
        RefusedCase{"SeventeenPublishers", with_context("ROOT", many_keys(17) + R"(,"junk")"), "invalidRequest",
                    "trusted publisher count must be between 1 and 16"},
        RefusedCase{"LongPublisherEntry", with_context("ROOT", "KEY," + json_string(std::string(300, 'k'))),
                    "invalidRequest", "trusted publisher control exceeds 256 bytes"},
        RefusedCase{"PublisherWithWrongLabel", with_context("ROOT", R"("QORRUNTIME-ED25519-SIGNATURE-V1\nAAAA\n")"),
                    "verificationFailed",
                    "runtime package verification failed: invalid QORRUNTIME-ED25519-PUBLIC-V1 control-file framing"},
        RefusedCase{"FormatVersionTwo",
                    with_context("ROOT", "KEY", kGoldenTarget, R"("format":"qorruntime-manager-request","formatVersion":2)"),
                    "invalidRequest", "unsupported runtime-manager request format or version"},
        RefusedCase{"FormatWithTrailingBlank",
                    with_context("ROOT", "KEY", kGoldenTarget, R"("format":"qorruntime-manager-request ","formatVersion":1)"),
                    "invalidRequest", "unsupported runtime-manager request format or version"},
        RefusedCase{"EmptyPythonAbiList",
                    with_context("ROOT", "KEY",
                                 R"({"os":"windows","cpu":"arm64","accelerators":["qualcomm-qnn"],)"
                                 R"("deviceFamily":"snapdragon-x2","pythonAbis":[]})"),
                    "registryFailed", "runtime registry operation failed: host Python ABI count must be between 1 and 32"},
        RefusedCase{"UpperCaseOs",
                    with_context("ROOT", "KEY",
                                 R"({"os":"Windows","cpu":"arm64","accelerators":["qualcomm-qnn"],)"
                                 R"("deviceFamily":"snapdragon-x2","pythonAbis":["cp312-win_arm64"]})"),
                    "registryFailed", "runtime registry operation failed: invalid host OS: Windows"},
        RefusedCase{"UnknownAction", R"({"action":{"type":"explode"}})", "invalidRequest",
                    "invalid request JSON: unknown variant `explode`, expected one of `inspectPackage`, `install`, "
                    "`installBaseline`, `installBaselineBundle`, `list`, `verify`, `repair`, `activate`, "
                    "`rollback`, `uninstall`, `garbageCollect` at line 1 column 27"},
        RefusedCase{"NotJson", "list", "invalidRequest", "invalid request JSON: expected value at line 1 column 1"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A directory opens without trouble but read on it fails with EISDIR, which gives a read error
// that does not depend on permissions or timing.
TEST_F(ManagerProgram, StandardInputThatCannotBeReadGivesStatusTwoAndNothingOnStandardOutput) {
  const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ManagerRun run = run_manager_on(fd);
  ::close(fd);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // With no request read, the report is plain text on standard error rather than a JSON line.
  EXPECT_EQ(run.err, "could not read runtime-manager request: Is a directory\n");
}

// The read end is closed before the program starts, so even its first write meets a broken pipe
// and the result does not depend on timing.
TEST_F(ManagerProgram, AStandardOutputWhoseReaderHasGoneGivesStatusTwoNotADeathBySignal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  // The request is valid and comes from a file, so the only thing that can go wrong is the output.
  const fs::path file = dir_.write("list.json", request_json(root_.native(), {key_text()}, R"({"type":"list"})"));
  const int input = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ManagerRun run = run_manager_on(input, pipe_fds[1]);
  ::close(input);
  ::close(pipe_fds[1]);
  EXPECT_EQ(run.status, 2);
  // The text speaks of the error line, not the progress line: after the progress write failed, the
  // program tried to report that on the same pipe and failed again.
  EXPECT_EQ(run.err, "could not write runtime-manager error: Broken pipe\n");
  // The failed progress line stopped the run before the operation: list would have made the
  // registry's folders.
  EXPECT_FALSE(fs::exists(root_ / "runtime-store"));
}

TEST_F(ManagerProgram, InstallWritesItsFirstLineBeforeAnyArgumentCheckAndTheBaselineInstallsWriteNone) {
  // The hash is not 64 lowercase hexadecimal characters, so the request is bound to fail. The
  // progress line still comes first, and callers may therefore see progress for a request whose
  // arguments are wrong.
  ManagerRun install = run_action(R"({"type":"install","packagePath":"/p","expectedManifestSha256":"BAD"})");
  auto lines = install.lines();
  ASSERT_EQ(lines.size(), 2u) << install.out;
  EXPECT_EQ(lines[0], progress_line("install", "verify", "Verifying Publisher, Signature, And Files"));
  EXPECT_EQ(text(parsed(lines[1]).find("type")), "error");
  EXPECT_EQ(install.status, 1);

  ManagerRun baseline = run_action(R"({"type":"installBaseline","packages":[],"activationOrder":[]})");
  // Asserted, not expected, because the next line indexes the first element. Here the error is the
  // only line, unlike install above.
  ASSERT_EQ(baseline.lines().size(), 1u) << baseline.out;
  EXPECT_EQ(text(parsed(baseline.lines()[0]).find("type")), "error");
}

TEST_F(ManagerProgram, VerifyRepairAndListOnAPublishedStore) {
  // The results are used in the order of the arguments throughout these tests: index 0 is the
  // service runtime and index 1 the foreign one.
  auto published = publish({service_runtime(), foreign_runtime()});
  ASSERT_EQ(published.size(), 2u);
  const fs::path deployment = published[0].deployment_path;
  const std::string verify = R"({"type":"verify","deploymentPath":)" + json_string(deployment.native()) + "}";
  // The path stands before the type on purpose, since members may come in either order.
  const std::string repair = R"({"deploymentPath":)" + json_string(deployment.native()) + R"(,"type":"repair"})";

  json::Value verified = result_of(verify);
  EXPECT_EQ(text(verified.find("status")), "verified");
  EXPECT_EQ(text(verified.find("manifestSha256")), published[0].manifest_sha256);
  EXPECT_EQ(text(verified.find("deploymentPath")), deployment.native());

  // Removing the file first makes the write create a new one. Writing in place would also change
  // the content seen through any other hard link to the same file.
  fs::remove(deployment / "payload/lib/a.py");
  write_bytes(deployment / "payload/lib/a.py", "print('changed')\n");
  // Verify only reports the damage. It is repair that restores the file, and its second run finds
  // nothing to do and says alreadyHealthy instead of failing.
  EXPECT_EQ(error_of(verify).first, "storeFailed");
  EXPECT_EQ(text(result_of(repair).find("disposition")), "repaired");
  EXPECT_EQ(text(result_of(repair).find("disposition")), "alreadyHealthy");
  EXPECT_EQ(text(result_of(verify).find("status")), "verified");

  json::Value list = result_of(R"({"type":"list"})");
  const json::Array& runtimes = *list.find("runtimes")->if_array();
  ASSERT_EQ(runtimes.size(), 2u);
  for (const json::Value& runtime : runtimes) {
    // Runtimes are told apart by id, so the test does not depend on the order of the list.
    const bool foreign = text(runtime.find("runtimeId")) == "qor-foreign-runtime";
    EXPECT_EQ(*runtime.find("supported")->if_bool(), !foreign);
    EXPECT_EQ(text(runtime.find("supportError")),
              foreign ? "runtime qor-foreign-runtime@1.2.3 is not allowlisted by this manager" : "<absent>");
    EXPECT_FALSE(*runtime.find("active")->if_bool());
    // Both entries have the same number of members although only one has a support error. A member
    // added or dropped shows here even if no other check names it.
    EXPECT_EQ(runtime.if_object()->size(), 16u);
  }
  // A registry without commits is generation 0, read without error.
  EXPECT_EQ(number(list.find("registryGeneration")), 0u);
  EXPECT_TRUE(list.find("registryError")->is_null());

  // Two stages of refusal: a relative path fails the check of the request, while an absolute path
  // that is no deployment gets as far as the store and fails there.
  EXPECT_EQ(error_of(R"({"type":"verify","deploymentPath":"relative"})"),
            std::make_pair(std::string("invalidRequest"), std::string("runtime deployment path must be an absolute path")));
  EXPECT_EQ(error_of(R"({"type":"verify","deploymentPath":)" + json_string((dir_ / "sources").native()) + "}").first,
            "storeFailed");
}

TEST_F(ManagerProgram, UninstallKeepsObjectsThatGarbageCollectionThenReclaims) {
  FixtureRuntime foreign = foreign_runtime();
  auto published = publish({service_runtime(), foreign});
  ASSERT_EQ(published.size(), 2u);
  std::uint64_t foreign_bytes = 0;
  // Sums the sizes of the foreign files from the fixture, to be compared later with the bytes the
  // collection says it freed.
  for (const auto& file : foreign.files) foreign_bytes += file.content.size();

  // While both runtimes are installed their objects are in use, so a collection must remove none.
  json::Value nothing = result_of(R"({"type":"garbageCollect"})");
  EXPECT_EQ(number(nothing.find("objectsRemoved")), 0u);

  json::Value removed = result_of(R"({"type":"uninstall","manifestSha256":)" + json_string(published[1].manifest_sha256) + "}");
  // Uninstalling removes the deployment folder but leaves the objects in the store and reports how
  // many; space is freed only by the collection that follows.
  EXPECT_EQ(number(removed.find("retainedObjects")), foreign.files.size());
  EXPECT_EQ(text(removed.find("deploymentPath")), published[1].deployment_path.native());
  EXPECT_FALSE(fs::exists(published[1].deployment_path));

  json::Value collected = result_of(R"({"type":"garbageCollect"})");
  EXPECT_EQ(number(collected.find("objectsRemoved")), foreign.files.size());
  EXPECT_EQ(number(collected.find("bytesReclaimed")), foreign_bytes);
  // A second collection finds nothing, which shows the first one really removed what it counted.
  json::Value again = result_of(R"({"type":"garbageCollect"})");
  EXPECT_EQ(number(again.find("objectsRemoved")), 0u);
  EXPECT_EQ(number(again.find("bytesReclaimed")), 0u);

  // The form of the hash is checked before any lookup, so this is invalidRequest and not a missing
  // runtime.
  EXPECT_EQ(error_of(R"({"type":"uninstall","manifestSha256":"ABC"})"),
            std::make_pair(std::string("invalidRequest"),
                           std::string("manifest SHA-256 must be 64 lowercase hexadecimal characters")));
}

TEST_F(ManagerProgram, GarbageCollectionCountsTheFilesOfExtractionsKilledRunsLeft) {
  ASSERT_EQ(publish({service_runtime()}).size(), 1u);
  // This line's content is 11 bytes with its newline and the next file's is 2, which gives the 13
  // bytes expected below. Both staging name prefixes must be recognised for the count to reach 2.
  write_bytes(root_ / "runtime-staging/extract-Ab12Cd/payload/a.py", "print('a')\n");
  write_bytes(root_ / "runtime-staging/baseline-runtime-Zz9876/payload/b", "bb");
  json::Value collected = result_of(R"({"type":"garbageCollect"})");
  // The service runtime is still installed, so none of its objects are collected and the two
  // staging files make up the whole count.
  EXPECT_EQ(number(collected.find("objectsRemoved")), 2u);
  EXPECT_EQ(number(collected.find("bytesReclaimed")), 11u + 2u);
  EXPECT_FALSE(fs::exists(root_ / "runtime-staging/extract-Ab12Cd"));
}

TEST_F(ManagerProgram, SelectedRuntimesAreListedActiveAndRollbackReturnsToThePreviousGeneration) {
  auto published = publish({service_runtime()});
  ASSERT_EQ(published.size(), 1u);
  const std::string sha = published[0].manifest_sha256;
  {
    // Activates through the store directly, so no real health check has to run. The host given
    // here has to match the runtime's target for the activation to succeed, and the scope drops
    // the catalog and the activation result before the program opens the same store.
    auto catalog = store::rebuild_verified_catalog(
        *store::HostIdentity::from_target("windows", "arm64", {"qualcomm-qnn"}, "snapdragon-x2", {"cp312-win_arm64"}),
        root_, service_runtime().trusted());
    ASSERT_TRUE(catalog);
    // The callback is where an activation can be turned down; returning an empty Status accepts
    // whatever was planned.
    auto activated = store::activate_with_registry_lock(
        root_, *catalog, sha, [](const std::vector<store::PlannedRuntime>&, const store::VerifiedCatalog&) -> Status {
          return {};
        });
    ASSERT_TRUE(activated) << activated.error().message;
  }
  json::Value list = result_of(R"({"type":"list"})");
  EXPECT_EQ(number(list.find("registryGeneration")), 1u);
  const json::Value& runtime = (*list.find("runtimes")->if_array())[0];
  EXPECT_TRUE(*runtime.find("active")->if_bool());
  EXPECT_EQ(number(runtime.find("selectedCapabilities")), 1u);

  EXPECT_EQ(error_of(R"({"type":"uninstall","manifestSha256":)" + json_string(sha) + "}").first, "runtimeInUse");

  json::Value rollback = result_of(R"({"type":"rollback"})");
  EXPECT_EQ(text(rollback.find("disposition")), "activated");
  // A rollback is a new commit: from generation 1 it goes on to 2 and does not return to 0. What
  // comes back is the content of the earlier state, which had no selections, hence the count of 0
  // below.
  EXPECT_EQ(number(rollback.find("generation")), 2u);
  EXPECT_EQ(number(rollback.find("selectionCount")), 0u);

  // Now the runtime is the immediate rollback target: protected unless its loss is allowed.
  const std::string uninstall = R"({"type":"uninstall","manifestSha256":)" + json_string(sha);
  // The shared text is left without its closing brace so that each call can end it in its own way,
  // with or without the flag.
  EXPECT_EQ(error_of(uninstall + "}").first, "runtimeInUse");
  EXPECT_EQ(number(result_of(uninstall + R"(,"allowRollbackLoss":true})").find("retainedObjects")),
            service_runtime().files.size());
}

TEST_F(ManagerProgram, RollbackRefusesAnIncompleteCatalogAndARuntimeTheAllowlistRefuses) {
  auto published = publish({service_runtime(), foreign_runtime()});
  ASSERT_EQ(published.size(), 2u);
  // The foreign runtime is not selected by anything; being installed is enough for the rollback to
  // be refused.
  EXPECT_EQ(error_of(R"({"type":"rollback"})"),
            std::make_pair(std::string("unsupportedRuntime"),
                           std::string("runtime qor-foreign-runtime@1.2.3 is not allowlisted by this manager")));

  // An empty object in the place of a receipt makes the catalog incomplete. The foreign runtime is
  // still there, so the changed error shows that completeness is checked before the allowlist.
  write_bytes(root_ / "runtimes/qor-stray/1.0.0/windows-arm64-0000000000000000/qorruntime/manifest.json", "{}");
  EXPECT_EQ(error_of(R"({"type":"rollback"})"),
            std::make_pair(std::string("invalidRequest"),
                           std::string("rollback requires every installed runtime receipt to be known")));
  // List tolerates the same store: it succeeds and reports the unreadable receipt as one issue, so
  // a caller can find out why the rollback was refused.
  json::Value list = result_of(R"({"type":"list"})");
  EXPECT_FALSE(*list.find("catalogComplete")->if_bool());
  EXPECT_EQ(list.find("issues")->if_array()->size(), 1u);
}

TEST_F(ManagerProgram, InspectReportsSupportAndCompatibilityWithoutFailing) {
  PackageFixture package = small_package();
  const fs::path file = dir_.write("p.qorruntime", forge_zip(package.entries()));
  // The host asks for x64 while the package is built for arm64, and the publisher is the one that
  // signed it. The signature therefore passes and only compatibility is in question.
  ManagerRun run = run_manager(request_json(root_.native(), {package.signed_manifest.key_file},
                                            R"({"type":"inspectPackage","packagePath":)" + json_string(file.native()) + "}",
                                            R"({"os":"windows","cpu":"x64","accelerators":["qualcomm-qnn"],)"
                                            R"("deviceFamily":"snapdragon-x2","pythonAbis":["cp312-win_arm64"]})"));
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(run.lines().size(), 2u);
  EXPECT_EQ(run.lines()[0], progress_line("inspectPackage", "verify", "Verifying Publisher, Signature, And Files"));
  // Copied out because parsed returns a temporary that is gone after this statement; a reference
  // into it would dangle.
  json::Value result = *parsed(run.lines()[1]).find("result");
  EXPECT_FALSE(*result.find("compatible")->if_bool());
  // The text is that of the registry error without the "runtime registry operation failed" prefix,
  // because here it is a finding inside a result and not a failed operation.
  EXPECT_EQ(text(result.find("compatibilityError")), "runtime target is incompatible: CPU arm64 does not match x64");
  EXPECT_FALSE(*result.find("supported")->if_bool());
  EXPECT_EQ(text(result.find("supportError")), "runtime qor-service-core@1.2.3 is not allowlisted by this manager");
  const json::Value& summary = *result.find("package");
  EXPECT_EQ(text(summary.find("publisherKeyId")), package.signed_manifest.trusted().key_id);
  EXPECT_EQ(summary.find("licenses")->if_array()->size(), 1u);
  EXPECT_EQ(number(summary.find("fileCount")), 3u);

  // Another publisher's key: the signature check refuses the package.
  const std::string other_key = make_runtime(default_payload(), {}, 9).signed_manifest.key_file;
  ManagerRun refused = run_manager(request_json(root_.native(), {other_key},
                                                R"({"type":"inspectPackage","packagePath":)" + json_string(file.native()) + "}"));
  EXPECT_EQ(refused.status, 1);
  // Being incompatible or not allowlisted is reported with status 0, but a signature that does not
  // match is a failure. The error is taken from the last line, since a progress line may come
  // before it.
  EXPECT_EQ(text(parsed(refused.lines().back()).find("code")), "verificationFailed");
}

}  // namespace
}  // namespace qor::test
