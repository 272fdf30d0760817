// The built program's install, activate and baseline actions over signed packages of allowlisted
// runtimes whose entry programs are shell scripts, with a temporary folder of the test's own. One
// baseline install runs in the test's process instead, where a test hook can change the disk
// halfway through it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats/package_fixture.hpp"
#include "manager/context.hpp"
#include "manager/operations.hpp"
#include "manager/request.hpp"
#include "platform/step_hook.hpp"
#include "manager_run.hpp"
#include "support/ascii_case.hpp"
#include "support/signed_runtime.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {
namespace {

// The script of video() prints this as its answer to the self-test.
constexpr std::string_view kVideoReport =
    R"({"format":"qor-video-encoder-result","formatVersion":1,"codec":"h264-mediafoundation","container":"mp4",)"
    R"("width":64,"height":64,"frames":8,"fps":8,"bytes":4096})";

// Both runtimes' targets.
constexpr std::string_view kTarget =
    R"({"os":"windows","cpu":"arm64","accelerators":["qualcomm-qnn","windows-mediafoundation"],)"
    R"("deviceFamily":"snapdragon-x2","pythonAbis":["cp312-win_arm64","native-win_arm64"]})";

// A runtime is identified throughout by the SHA-256 of its manifest bytes; requests, activation
// orders and results all use this value.
std::string sha_of(const FixtureRuntime& runtime) { return sha256_hex(runtime.signed_manifest.manifest_bytes); }

// The path and digest go through json_string, so characters special to JSON stay inside their
// strings. Neither is checked here, which lets the refusal cases send relative paths and malformed
// digests.
std::string install_action(const fs::path& package, const std::string& sha) {
  return R"({"type":"install","packagePath":)" + json_string(package.native()) + R"(,"expectedManifestSha256":)" +
         json_string(sha) + "}";
}
std::string activate_action(const std::string& sha) {
  return R"({"type":"activate","manifestSha256":)" + json_string(sha) + "}";
}
// The text holds only "[" before the first digest, so a size above 1 means a comma is due. Two
// digests give ["a","b"], and an empty list gives [].
std::string order_json(const std::vector<std::string>& shas) {
  std::string out = "[";
  for (const auto& sha : shas) out += (out.size() > 1 ? "," : "") + json_string(sha);
  return out + "]";
}
// The package list and the activation order are separate arguments, so a test can let them
// disagree in order, length or content.
std::string baseline_action(const std::vector<std::pair<fs::path, std::string>>& packages,
                            const std::vector<std::string>& order) {
  std::string list = "[";
  for (const auto& [path, sha] : packages) {
    list += std::string(list.size() > 1 ? "," : "") + R"({"packagePath":)" + json_string(path.native()) +
            R"(,"expectedManifestSha256":)" + json_string(sha) + "}";
  }
  return R"({"type":"installBaseline","packages":)" + list + R"(],"activationOrder":)" + order_json(order) + "}";
}
// Names one file and one digest for all runtimes. This digest covers the bundle file itself, while
// those in the order belong to the manifests inside it.
std::string bundle_action(const fs::path& bundle, const std::string& sha, const std::vector<std::string>& order) {
  return R"({"type":"installBaselineBundle","baselinePath":)" + json_string(bundle.native()) +
         R"(,"expectedBaselineSha256":)" + json_string(sha) + R"(,"activationOrder":)" + order_json(order) + "}";
}

// Tests publish runtimes or write packages, send one action to the program, then compare its
// output lines, the probe log, the store and the temporary folder. The scripts' log is the
// evidence for how many probes ran, since the program's answer alone would not show a repeated
// one.
class ManagerInstall : public ManagerStoreTest {
 protected:
  // The program's temporary folder. Tests expect it to be empty after an action, whether that
  // succeeded or failed, so leftover staging shows up here.
  fs::path tmp_ = dir_ / "tmp";
  fs::path probe_log_ = dir_ / "probes.log";

  // The base class is set up first because the lines below add to its environment and replace its
  // target.
  void SetUp() override {
    ManagerStoreTest::SetUp();
    fs::create_directories(tmp_);
    // The scripts call commands such as sleep by name and need a search path to find them.
    environment_.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    environment_.set("TMPDIR", tmp_.native());
    // Offers both accelerators, so the service and video runtimes fit the same machine. One test
    // narrows it again to provoke an incompatibility.
    target_ = std::string(kTarget);
  }

  // Entry programs that note each probe in the log before they answer.
  std::string noting(std::string_view name, std::string_view rest) const {
    // The log line comes before the rest of the script, so a probe that fails or exits early is
    // still counted.
    return "#!/bin/sh\necho " + std::string(name) + " >> '" + probe_log_.native() + "'\n" + std::string(rest);
  }
  FixtureRuntime service(std::string_view rest = "echo PYTHON_IMPORT_OK\n") const {
    // Answers with exit code 3 unless the arguments are the expected ones. The fourth, the import
    // script, is left out of the comparison and is not run: the remaining script text decides the
    // outcome.
    return service_runtime(noting("service", "[ \"$1 $2 $3 $5\" = '-I -B -c [\"PIL\"]' ] || exit 3\n" + std::string(rest)));
  }
  FixtureRuntime video(std::string_view rest = "") const {
    // An empty rest gives the normal self-test with its argument check. Any other text replaces
    // both the check and the report, which is how a crashing encoder is made.
    return video_codec_runtime(noting("video", rest.empty() ? "[ \"$*\" = --self-test ] || exit 3\necho '" +
                                                                  std::string(kVideoReport) + "'\n"
                                                            : std::string(rest)));
  }
  // A consolidated baseline of a service and a video runtime: its bytes, its file and its
  // activation order.
  struct WrittenBundle {
    // The bytes are kept beside the file so that tests can compute the expected digest or write a
    // changed copy.
    std::string bytes;
    fs::path path;
    std::vector<std::string> order;
  };
  WrittenBundle service_video_bundle() {
    const FixtureRuntime service_rt = service();
    const FixtureRuntime video_rt = video();
    // The packages are named variables because the bundle entries are built from pointers to them,
    // which must stay valid during that call.
    const PackageFixture service_package = as_package(service_rt);
    const PackageFixture video_package = as_package(video_rt);
    std::string bytes = forge_zip(baseline_bundle_entries({&service_package, &video_package}));
    fs::path path = dir_.write("baseline.qorbaseline", bytes);
    // The order puts the service first, so its probe is expected before that of the video runtime.
    return {std::move(bytes), std::move(path), {sha_of(service_rt), sha_of(video_rt)}};
  }
  // The log only comes into being with the first probe, so a missing file means that none has run.
  std::string probes_run() const { return fs::exists(probe_log_) ? read_file(probe_log_) : ""; }

  // The given file name matters beyond the disk: baseline progress lines show it, as in "Runtime 1
  // of 2 (service.qorruntime)".
  fs::path package_file(const FixtureRuntime& runtime, const std::string& name) {
    return dir_.write("packages/" + name, forge_zip(as_package(runtime).entries()));
  }

  // The registry generation and the runtimes' active flags as the list shows them.
  std::pair<std::uint64_t, std::vector<bool>> listed() {
    // Asks the program in a new run, so the answer reflects what was stored on disk and not what
    // the previous action claimed. A fresh store with one installed runtime gives {0, {false}}.
    json::Value list = result_of(R"({"type":"list"})");
    std::vector<bool> active;
    for (const json::Value& runtime : *list.find("runtimes")->if_array()) active.push_back(*runtime.find("active")->if_bool());
    return {number(list.find("registryGeneration")), active};
  }
};

// The reference points into the given line. A caller passing a temporary has to copy the result in
// the same statement, as the tests do; a kept reference would dangle.
const json::Value& result_in(const json::Value& line) { return *line.find("result"); }

TEST_F(ManagerInstall, InstallPublishesAPackageAndASecondRunFindsItInstalled) {
  const FixtureRuntime runtime = service();
  const std::string action = install_action(package_file(runtime, "service.qorruntime"), sha_of(runtime));

  ManagerRun first = run_action(action);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto lines = first.lines();
  // Four progress lines and the result. The fixed count also rules out a health line.
  ASSERT_EQ(lines.size(), 5u) << first.out;
  EXPECT_EQ(lines[0], progress_line("install", "verify", "Verifying Publisher, Signature, And Files"));
  EXPECT_EQ(lines[1], progress_line("install", "extract", "Verifying And Extracting Runtime To Private Staging"));
  EXPECT_EQ(lines[2], progress_line("install", "publish", "Publishing Content Objects And Hardlinked Runtime"));
  EXPECT_EQ(lines[3], progress_line("install", "catalog", "Rebuilding Verified Runtime Catalog"));
  const json::Value result = result_in(parsed(lines[4]));
  EXPECT_EQ(text(result.find("disposition")), "installed");
  // How the files divide into created and reused is left open; only the sum has to equal the
  // number of files in the runtime. The next check requires at least one new object.
  EXPECT_EQ(number(result.find("objectsCreated")) + number(result.find("objectsReused")), runtime.files.size());
  EXPECT_GT(number(result.find("objectsCreated")), 0u);
  EXPECT_EQ(result.find("catalogIssues")->if_array()->size(), 0u);
  const json::Value& entry = *result.find("runtime");
  EXPECT_EQ(text(entry.find("runtimeId")), "qor-service-windows-arm64");
  EXPECT_EQ(text(entry.find("manifestSha256")), sha_of(runtime));
  EXPECT_FALSE(*entry.find("active")->if_bool());
  EXPECT_EQ(number(entry.find("selectedCapabilities")), 0u);
  EXPECT_TRUE(*entry.find("supported")->if_bool());
  EXPECT_TRUE(fs::is_empty(tmp_));

  ManagerRun second = run_action(action);
  ASSERT_EQ(second.status, 0) << second.out;
  // The second run receives the same request. It finds the runtime present, creates no object and
  // counts each file as reused.
  const json::Value again = result_in(parsed(second.lines().back()));
  EXPECT_EQ(text(again.find("disposition")), "alreadyInstalled");
  EXPECT_EQ(number(again.find("objectsCreated")), 0u);
  EXPECT_EQ(number(again.find("objectsReused")), runtime.files.size());
  EXPECT_TRUE(fs::is_empty(tmp_));
  // Installing activates nothing and probes nothing.
  EXPECT_EQ(listed(), std::make_pair(std::uint64_t{0}, std::vector<bool>{false}));
  EXPECT_EQ(probes_run(), "");
}

TEST_F(ManagerInstall, InstallRefusesWhatWasNotReviewedOrIsNotAllowedAndLeavesNothingBehind) {
  const FixtureRuntime runtime = service();
  const fs::path package = package_file(runtime, "service.qorruntime");
  // Correctly packaged but not on the allowlist, so it separates a refusal by identity from one by
  // content.
  const FixtureRuntime foreign = make_runtime();
  const FixtureRuntime video_runtime = video();

  struct Case {
    std::string action;
    std::string code;
    std::string message;
  };
  // The third case offers the service package with another runtime's digest, so the package and
  // the request disagree. In the fourth they agree, and the runtime is refused only because the
  // allowlist does not name it.
  const Case cases[] = {
      // The digest is judged before the package is opened: this one does not exist.
      {install_action(dir_ / "absent.qorruntime", test::ascii_uppercase(sha_of(runtime))), "invalidRequest",
       "manifest SHA-256 must be 64 lowercase hexadecimal characters"},
      {install_action("packages/service.qorruntime", sha_of(runtime)), "invalidRequest",
       "runtime package path must be an absolute path"},
      {install_action(package, sha_of(foreign)), "verificationFailed",
       "runtime package verification failed: runtime package identity changed after operator review"},
      {install_action(package_file(foreign, "foreign.qorruntime"), sha_of(foreign)), "unsupportedRuntime",
       "runtime qor-service-core@1.2.3 is not allowlisted by this manager"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.action), std::make_pair(c.code, c.message)) << c.action;

  // This target lacks the video accelerator, so an allowlisted package with a matching digest is
  // still refused. The change comes after the loop, whose cases were meant for the wider target.
  target_ = std::string(kGoldenTarget);
  EXPECT_EQ(error_of(install_action(package_file(video_runtime, "video.qorruntime"), sha_of(video_runtime))),
            std::make_pair(std::string("incompatibleRuntime"),
                           std::string("runtime registry operation failed: runtime target is incompatible: accelerator "
                                       "windows-mediafoundation is unavailable")));
  // The folder for runtimes does not even exist: none of the refusals reached publication.
  EXPECT_FALSE(fs::exists(root_ / "runtimes"));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ManagerInstall, ActivateProbesTheRuntimeOnceAndThenFindsItActive) {
  const FixtureRuntime runtime = service();
  // The runtime is in the store before the first action, so what follows concerns activation
  // alone.
  publish({runtime});

  ManagerRun first = run_action(activate_action(sha_of(runtime)));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The whole output is compared, so an additional or reordered line fails too. The health line
  // appears once, between resolving the dependencies and the result.
  EXPECT_EQ(first.out, progress_line("activate", "catalog", "Resolving Runtime Dependencies") + "\n" +
                           progress_line("activate", "health", "Importing Runtime Dependencies In Isolated Mode") + "\n" +
                           result_line(R"({"disposition":"activated","generation":1,"selectionCount":1})") + "\n");
  ManagerRun second = run_action(activate_action(sha_of(runtime)));
  EXPECT_EQ(second.lines().back(), result_line(R"({"disposition":"alreadyActive","generation":1,"selectionCount":1})"));
  // A single log line after two activations: the second found the runtime active and did not probe
  // it again. The generation also stays at 1.
  EXPECT_EQ(probes_run(), "service\n");
  EXPECT_EQ(listed(), std::make_pair(std::uint64_t{1}, std::vector<bool>{true}));
}

TEST_F(ManagerInstall, AFailedProbeRejectsTheActivationAndCommitsNothing) {
  // The script passes its argument check and then fails as a missing Python module would, with the
  // cause on standard error and exit code 1.
  const FixtureRuntime runtime = service(
      "echo \"Traceback (most recent call last): ModuleNotFoundError: No module named 'PIL'\" >&2\nexit 1\n");
  publish({runtime});
  // Each layer puts its own text in front of the gate's message, while the code remains the gate's
  // healthGateFailed.
  EXPECT_EQ(error_of(activate_action(sha_of(runtime))),
            std::make_pair(std::string("healthGateFailed"),
                           std::string("runtime registry operation failed: runtime activation rejected: runtime health "
                                       "check failed with exit code: 1: Traceback (most recent call last): "
                                       "ModuleNotFoundError: No module named 'PIL'")));
  EXPECT_EQ(listed(), std::make_pair(std::uint64_t{0}, std::vector<bool>{false}));
  const fs::path commits = root_ / "runtime-store/registry/commits";
  // The folder may be absent or empty; both mean that no commit was written.
  EXPECT_TRUE(!fs::exists(commits) || fs::is_empty(commits));
}

TEST_F(ManagerInstall, ActivationDoesNotWaitForABackgroundChildThatHoldsTheProbeOutput) {
  const fs::path pid_file = dir_ / "child.pid";
  const fs::path late = dir_ / "late";
  // The child keeps the probe's standard output open and would write its mark 3 s later.
  const FixtureRuntime runtime = service("sh -c 'echo $$ > \"$0\"; sleep 3; echo late > \"$1\"' '" + pid_file.native() +
                                         "' '" + late.native() + "' &\nwhile [ ! -s '" + pid_file.native() +
                                         "' ]; do sleep 0.01; done\necho PYTHON_IMPORT_OK\n");
  publish({runtime});
  // The activation succeeds because the marker was printed and the exit was clean. The open pipe
  // does not turn it into a refusal.
  EXPECT_EQ(text(result_of(activate_action(sha_of(runtime))).find("disposition")), "activated");
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Killed with the probe's group: gone, or only waiting to be reaped by its new parent.
  bool gone = false;
  // Up to 200 looks, 10 ms apart, allow about 2 seconds. The state letter stands two characters
  // after the last ')' of the stat line.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // Four seconds are longer than the child's sleep of three, so a surviving child would have
  // written its mark by now. This second check does not depend on the process id.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(late));
}

TEST_F(ManagerInstall, RefusesAnActivationItCannotProve) {
  const FixtureRuntime runtime = service();
  const FixtureRuntime foreign = make_runtime();
  // Both runtimes are installed, so the refusal of the foreign one below comes from the allowlist
  // and not from its absence.
  publish({runtime, foreign});
  EXPECT_EQ(error_of(activate_action(test::ascii_uppercase(sha_of(runtime)))).second,
            "manifest SHA-256 must be 64 lowercase hexadecimal characters");
  // A well-formed digest that no installed runtime has, unlike the malformed one before it.
  EXPECT_EQ(error_of(activate_action(std::string(64, 'e'))).second, "activation runtime is not installed");
  EXPECT_EQ(error_of(activate_action(sha_of(foreign))),
            std::make_pair(std::string("unsupportedRuntime"),
                           std::string("runtime qor-service-core@1.2.3 is not allowlisted by this manager")));
  // Places a folder with an empty manifest among the installed runtimes. This has to be the last
  // step, since from here on even the valid service runtime can no longer be activated.
  write_bytes(root_ / "runtimes/qor-stray/1.0.0/windows-arm64-0000000000000000/qorruntime/manifest.json", "{}");
  EXPECT_EQ(error_of(activate_action(sha_of(runtime))).second,
            "activation requires every installed runtime receipt to be known");
  // All four requests were refused before a script was started.
  EXPECT_EQ(probes_run(), "");
}

TEST_F(ManagerInstall, InstallBaselinePublishesTogetherAndProbesTheNewRuntimesInPlanOrder) {
  const FixtureRuntime service_rt = service();
  const FixtureRuntime video_rt = video();
  const std::string action =
      baseline_action({{package_file(service_rt, "service.qorruntime"), sha_of(service_rt)},
                       {package_file(video_rt, "video.qorruntime"), sha_of(video_rt)}},
                      {sha_of(service_rt), sha_of(video_rt)});
  ManagerRun run = run_action(action);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto lines = run.lines();
  // Checking and extracting happen package by package, while publishing and rebuilding the catalog
  // happen once for both. The health checks come last, numbered in activation order.
  const std::vector<std::string> progress = {
      progress_line("installBaseline", "verify", "Runtime 1 of 2 (service.qorruntime): Checking Signed Package Identity"),
      progress_line("installBaseline", "extract",
                    "Runtime 1 of 2 (service.qorruntime): Verifying And Extracting Runtime To Private Staging"),
      progress_line("installBaseline", "verify", "Runtime 2 of 2 (video.qorruntime): Checking Signed Package Identity"),
      progress_line("installBaseline", "extract",
                    "Runtime 2 of 2 (video.qorruntime): Verifying And Extracting Runtime To Private Staging"),
      progress_line("installBaseline", "publish", "Publishing 2 Verified Runtimes As One Prepared Baseline"),
      progress_line("installBaseline", "catalog", "Rebuilding The Verified Runtime Catalog Once For The Complete Baseline"),
      progress_line("installBaseline", "health", "Health Check 1 of 2: qor-service-windows-arm64@1.0.0"),
      progress_line("installBaseline", "health", "Health Check 2 of 2: qor-mediafoundation-windows-arm64@1.0.0"),
  };
  // One more than the progress lines, for the result. The assertion also guards the indexing in
  // the loop below.
  ASSERT_EQ(lines.size(), progress.size() + 1) << run.out;
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(lines[i], progress[i]);

  const json::Value result = result_in(parsed(lines.back()));
  EXPECT_EQ(text(result.find("activationDisposition")), "activated");
  EXPECT_EQ(number(result.find("generation")), 1u);
  EXPECT_EQ(number(result.find("selectionCount")), 2u);
  EXPECT_EQ(result.find("catalogIssues")->if_array()->size(), 0u);
  const json::Array& installations = *result.find("installations")->if_array();
  ASSERT_EQ(installations.size(), 2u);
  for (const json::Value& installation : installations) {
    EXPECT_EQ(text(installation.find("disposition")), "installed");
    // The runtimes are reported as active, so the installations in the answer describe the state
    // after the activation and not the moment of publication.
    EXPECT_TRUE(*installation.find("runtime")->find("active")->if_bool());
    EXPECT_EQ(number(installation.find("runtime")->find("selectedCapabilities")), 1u);
  }
  EXPECT_EQ(text(installations[0].find("runtime")->find("runtimeId")), "qor-service-windows-arm64");
  const json::Value& inventory = *result.find("inventory");
  // The answer carries an inventory of its own, which has to agree with the activation: the same
  // generation, no registry error, no issues and both runtimes.
  EXPECT_EQ(number(inventory.find("registryGeneration")), 1u);
  EXPECT_TRUE(inventory.find("registryError")->is_null());
  EXPECT_EQ(inventory.find("issues")->if_array()->size(), 0u);
  EXPECT_EQ(inventory.find("runtimes")->if_array()->size(), 2u);
  EXPECT_EQ(probes_run(), "service\nvideo\n");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ManagerInstall, ABaselineOfInstalledRuntimesProbesNothingAndStillCommits) {
  const FixtureRuntime service_rt = service();
  const FixtureRuntime video_rt = video();
  publish({service_rt, video_rt});
  // The packages are listed with the video runtime first and the activation order with the service
  // first, so the result shows which of the two it follows.
  const std::string action =
      baseline_action({{package_file(video_rt, "video.qorruntime"), sha_of(video_rt)},
                       {package_file(service_rt, "service.qorruntime"), sha_of(service_rt)}},
                      {sha_of(service_rt), sha_of(video_rt)});
  // The same request runs twice. The first commits generation 1 although nothing was newly
  // installed; the second finds that selection active and leaves the generation at 1.
  for (std::string_view disposition : {"activated", "alreadyActive"}) {
    ManagerRun run = run_action(action);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Only newly installed runtimes are probed in a baseline, so not even a health line may
    // appear.
    EXPECT_EQ(run.out.find(R"("phase":"health")"), std::string::npos) << run.out;
    const json::Value result = result_in(parsed(run.lines().back()));
    EXPECT_EQ(text(result.find("activationDisposition")), disposition);
    EXPECT_EQ(number(result.find("generation")), 1u);
    // Publication order, not activation order.
    const json::Array& installations = *result.find("installations")->if_array();
    ASSERT_EQ(installations.size(), 2u);
    EXPECT_EQ(text(installations[0].find("runtime")->find("runtimeId")), "qor-mediafoundation-windows-arm64");
    EXPECT_EQ(text(installations[1].find("disposition")), "alreadyInstalled");
  }
  EXPECT_EQ(probes_run(), "");
}

TEST_F(ManagerInstall, AFailedProbeInABaselineLeavesItInstalledButUnselected) {
  const FixtureRuntime service_rt = service();
  // The service runtime is healthy and comes first in the order, so the failure occurs at the
  // second probe.
  const FixtureRuntime video_rt = video("echo 'encoder crashed' >&2\nexit 1\n");
  const std::string action =
      baseline_action({{package_file(service_rt, "service.qorruntime"), sha_of(service_rt)},
                       {package_file(video_rt, "video.qorruntime"), sha_of(video_rt)}},
                      {sha_of(service_rt), sha_of(video_rt)});
  EXPECT_EQ(error_of(action),
            std::make_pair(std::string("healthGateFailed"),
                           std::string("runtime registry operation failed: runtime activation rejected: runtime health "
                                       "check failed with exit code: 1: encoder crashed")));
  // Two entries in the list show that both stayed installed. Neither is active and the generation
  // is still 0: the healthy service is not selected on its own.
  EXPECT_EQ(listed(), std::make_pair(std::uint64_t{0}, std::vector<bool>{false, false}));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ManagerInstall, InstallBaselineBundleChecksTheFileIdentityThenPublishesAndActivatesItsRuntimes) {
  const auto [bundle_bytes, bundle, order] = service_video_bundle();

  // One byte changed: refused before anything is extracted.
  std::string changed = bundle_bytes;
  // Flips the lowest bit of the middle byte. The length stays the same, so only the digest can
  // reveal the change.
  changed[changed.size() / 2] ^= 1;
  const fs::path changed_bundle = dir_.write("changed.qorbaseline", changed);
  ManagerRun refused = run_action(bundle_action(changed_bundle, sha256_hex(bundle_bytes), order));
  // The identity line is the only progress before the refusal, which places the check ahead of the
  // extraction.
  EXPECT_EQ(refused.out,
            progress_line("installBaselineBundle", "verify", "Checking Consolidated Baseline Identity") + "\n" +
                error_line("invalidRequest", "runtime baseline identity changed after installer review") + "\n");
  // The file is intact here, but the order names one runtime the bundle does not contain. The
  // signed contents and the order have to cover the same set.
  EXPECT_EQ(error_of(bundle_action(bundle, sha256_hex(bundle_bytes), {order[0], std::string(64, 'e')})),
            std::make_pair(std::string("invalidRequest"),
                           std::string("runtime baseline signed receipt set does not match the installer baseline")));

  // Uses the same store after two refusals, so this also shows that neither left anything that
  // blocks a later installation.
  ManagerRun run = run_action(bundle_action(bundle, sha256_hex(bundle_bytes), order));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto lines = run.lines();
  // Unlike separate packages, a bundle has one verify line and one extract line for all runtimes.
  // The publish, catalog and health steps follow in the same sequence.
  const std::vector<std::string> progress = {
      progress_line("installBaselineBundle", "verify", "Checking Consolidated Baseline Identity"),
      progress_line("installBaselineBundle", "extract", "Verifying Signed Receipts And Extracting Unique Runtime Objects"),
      progress_line("installBaselineBundle", "publish", "Publishing 2 Verified Runtimes From One Consolidated Baseline"),
      progress_line("installBaselineBundle", "catalog",
                    "Rebuilding The Verified Runtime Catalog Once For The Complete Baseline"),
      progress_line("installBaselineBundle", "health", "Health Check 1 of 2: qor-service-windows-arm64@1.0.0"),
      progress_line("installBaselineBundle", "health", "Health Check 2 of 2: qor-mediafoundation-windows-arm64@1.0.0"),
  };
  ASSERT_EQ(lines.size(), progress.size() + 1) << run.out;
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(lines[i], progress[i]);
  const json::Value result = result_in(parsed(lines.back()));
  EXPECT_EQ(text(result.find("activationDisposition")), "activated");
  EXPECT_EQ(number(result.find("generation")), 1u);
  EXPECT_EQ(result.find("installations")->if_array()->size(), 2u);
  EXPECT_EQ(probes_run(), "service\nvideo\n");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

#if QOR_TEST_HOOKS

// The bundle's name is pointed at other bytes once the install has checked the file's digest.
fs::path g_swapped_name;
// The hook receives only the name of a step, so the two paths reach it through these globals. They
// have to be set before the hook is installed.
fs::path g_swapped_in;

void swap_after_hash(std::string_view step) {
  // Other steps pass through unchanged. The rename replaces what the name refers to, while a
  // descriptor already open on the old file would still read the old bytes.
  if (step == "baseline.hashed") fs::rename(g_swapped_in, g_swapped_name);
}

// In the test's own process, so that the hook can act between the digest and the extraction.
TEST_F(ManagerInstall, InstallBaselineBundleInstallsTheBytesItHashedWhenTheNameIsSwappedAfterTheHash) {
  const auto [bundle_bytes, bundle, order] = service_video_bundle();
  g_swapped_name = bundle;
  // Written under the same temporary folder as the bundle, because rename works only within one
  // file system.
  g_swapped_in = dir_.write("swapped.qorbaseline", "not the reviewed baseline");

  // Goes through the request parser, so the context is built from the same JSON the program would
  // receive.
  auto request = manager::parse_manager_request(
      request_json(root_.native(), keys_, bundle_action(bundle, sha256_hex(bundle_bytes), order), target_));
  ASSERT_TRUE(request) << request.error().message;
  auto context = manager::build_manager_context(*request);
  ASSERT_TRUE(context) << context.error().message;
  const fs::path progress = dir_ / "progress.log";
  // O_EXCL makes the call fail if the file already exists, so the log can hold only lines from
  // this run.
  platform::UniqueFd progress_fd(::open(progress.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(progress_fd);
  manager::ProgressWriter writer(progress_fd.get());
  // The installation runs in this process, so the environment prepared for the program does not
  // apply. The old value is copied into a string because setenv may invalidate the pointer
  // returned by getenv.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp_.c_str(), 1);

  // The hook is global and is set only around this one call. It is cleared before the first check
  // that could end the test, so it cannot act in a later one.
  platform::set_step_hook(swap_after_hash);
  auto result = manager::install_baseline_bundle(*context, bundle.native(), sha256_hex(bundle_bytes), order,
                                                 "installBaselineBundle", writer);
  platform::set_step_hook(nullptr);
  // A variable that was unset before is removed again instead of being left behind as an empty
  // string.
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  EXPECT_EQ(read_file(bundle), "not the reviewed baseline");  // the swap did happen
  // The name now leads to bytes that are no bundle at all, so success means the extraction did not
  // read the file through its name a second time.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(text(result->find("activationDisposition")), "activated");
  const json::Array& installations = *result->find("installations")->if_array();
  std::set<std::string> installed;
  for (const json::Value& installation : installations) {
    installed.insert(text(installation.find("runtime")->find("manifestSha256")));
  }
  // Compared as sets, because which runtimes were installed matters here and not their sequence.
  EXPECT_EQ(installed, std::set<std::string>(order.begin(), order.end()));
  EXPECT_EQ(probes_run(), "service\nvideo\n");
  EXPECT_NE(read_file(progress).find("Verifying Signed Receipts And Extracting Unique Runtime Objects"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

#endif

// One request that is refused with code invalidRequest. The name becomes part of the test's name
// and must be unique.
struct BaselineRefusal {
  std::string name;
  std::string action;
  std::string message;
};

// Joins the program fixture with a parameter, so each case runs with a store and temporary folder
// prepared by SetUp.
class ManagerBaselineRefusal : public ManagerInstall, public ::testing::WithParamInterface<BaselineRefusal> {};

TEST_P(ManagerBaselineRefusal, IsAnErrorLineAloneAndLeavesNothingBehind) {
  ManagerRun run = run_action(GetParam().action);
  // The error is the only line of output. The request is therefore turned down before the first
  // progress message, unlike a bundle whose bytes do not match.
  EXPECT_EQ(run.out, error_line("invalidRequest", GetParam().message) + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// Well-formed digests that belong to no package. The paths in the cases are made up as well, since
// these refusals come from the request alone.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

std::string packages_action(const std::vector<std::pair<std::string, std::string>>& packages,
                            const std::vector<std::string>& order) {
  // Turns each text into a path without normalizing it, so a spelling such as
  // "/p//./a.qorruntime/" reaches the program unchanged.
  std::vector<std::pair<fs::path, std::string>> paths(packages.begin(), packages.end());
  return baseline_action(paths, order);
}

// The paths differ, from /p/0 upwards, but the digest repeats. With 17 packages the count is
// reported rather than the duplicate, so the count is checked first.
std::vector<std::pair<std::string, std::string>> many_packages(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) out.push_back({"/p/" + std::to_string(i), kA});
  return out;
}

// Several cases break more than one rule and so fix the order of the checks. OneDigestTwice also
// has an order that does not match, yet the package duplicate is reported. Paths are compared
// after normalizing: "/p//./a.qorruntime/" equals "/p/a.qorruntime". A backslash is an ordinary
// character, so "/p\\a" and "/p/a" are two packages and only the repeated digest in the order is
// refused. "/" is absolute but has no file name to show. For both kinds of baseline the counts 0
// and 17 lie just outside the limits 1 and 16.
INSTANTIATE_TEST_SUITE_P(
    ManagerProgram, ManagerBaselineRefusal,
    ::testing::Values(
        BaselineRefusal{"NoPackages", packages_action({}, {}), "baseline package count must be between 1 and 16"},
        BaselineRefusal{"SeventeenPackages", packages_action(many_packages(17), std::vector<std::string>(17, kA)),
                        "baseline package count must be between 1 and 16"},
        BaselineRefusal{"OrderShorterThanThePackages", packages_action({{"/p/a", kA}, {"/p/b", kB}}, {kA}),
                        "baseline activation order must contain every package exactly once"},
        BaselineRefusal{"RelativePackagePath", packages_action({{"p/a", kA}}, {kA}),
                        "runtime package path must be an absolute path"},
        BaselineRefusal{"UpperCaseDigest", packages_action({{"/p/a", test::ascii_uppercase(kA)}}, {kA}),
                        "manifest SHA-256 must be 64 lowercase hexadecimal characters"},
        BaselineRefusal{"OnePathSpelledTwoWays", packages_action({{"/p/a.qorruntime", kA}, {"/p//./a.qorruntime/", kB}}, {kA, kB}),
                        "baseline package list contains a duplicate"},
        BaselineRefusal{"OneDigestTwice", packages_action({{"/p/a", kA}, {"/p/b", kA}}, {kA, kB}),
                        "baseline package list contains a duplicate"},
        BaselineRefusal{"OrderNamingOneTwice", packages_action({{"/p/a", kA}, {"/p\\a", kB}}, {kA, kA}),
                        "baseline activation order contains a duplicate"},
        BaselineRefusal{"OrderWithAnUnknownDigest", packages_action({{"/p/a", kA}, {"/p/b", kB}}, {kA, kC}),
                        "baseline activation order does not match the package set"},
        BaselineRefusal{"RootAsPackage", packages_action({{"/", kA}}, {kA}), "runtime package name is invalid"},
        BaselineRefusal{"BundleWithoutRuntimes", bundle_action("/b.qorbaseline", kA, {}),
                        "baseline activation count must be between 1 and 16"},
        BaselineRefusal{"BundleWithSeventeenRuntimes",
                        bundle_action("/b.qorbaseline", kA, std::vector<std::string>(17, kB)),
                        "baseline activation count must be between 1 and 16"},
        BaselineRefusal{"BundleUpperCaseDigest", bundle_action("/b.qorbaseline", test::ascii_uppercase(kA), {kB}),
                        "manifest SHA-256 must be 64 lowercase hexadecimal characters"},
        BaselineRefusal{"BundleRelativePath", bundle_action("b.qorbaseline", kA, {kB}),
                        "runtime baseline path must be an absolute path"},
        BaselineRefusal{"BundleOrderNamingOneTwice", bundle_action("/b.qorbaseline", kA, {kB, kB}),
                        "baseline activation order contains a duplicate"}),
    [](const ::testing::TestParamInfo<BaselineRefusal>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::test
