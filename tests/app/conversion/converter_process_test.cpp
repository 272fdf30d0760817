// The converter process: where its interpreter and script are found, how it is started, what of
// its output is read and believed, and how a run that talks too much or never ends is stopped.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "app/conversion/converter_location.hpp"
#include "app/conversion/converter_run.hpp"
#include "app/engine/engine_launch.hpp"
#include "core/json_reader.hpp"
#include "formats/conversion/lora_converted_factors.hpp"
#include "formats/records/package_records.hpp"
#include "support/error_text.hpp"
#include "support/forked_child.hpp"
#include "support/lora_family_fixture.hpp"
#include "converter_fixture.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using app::conversion::ConversionProgress;
using app::conversion::zimage_converter_family;

// The Python text in fake_converter spells the same id out in its result record, so a change here
// has to be made there too.
constexpr const char* kZImageContract = "zimage-turbo-512-factor-input-rank16-v1";
// One sentence serves three refusals below: too much standard output, too much standard error, and
// a line that does not end.
constexpr const char* kExcessive = "The trusted LoRA converter produced excessive output.";

// Holds a whole Result instead of a catalog, so one class can play a filled catalog, an empty one
// and a source that fails to load.
class FixedCatalog final : public app::engine::RuntimeCatalogSource {
 public:
  explicit FixedCatalog(Result<app::engine::RuntimeLaunchCatalog> catalog) : catalog_(std::move(catalog)) {}
  Result<app::engine::RuntimeLaunchCatalog> load_runtime_launch_catalog() override { return catalog_; }

 private:
  Result<app::engine::RuntimeLaunchCatalog> catalog_;
};

// The order of choice is the catalog's Torch/media provider first, then the interpreter in the
// resource folder, then a request to install. The service provider sits in the same catalog to
// show that it is not taken for the media one.
TEST(ConverterProcess, TheCatalogsMediaRuntimeBeatsTheResourceFolderWhichServesAlone) {
  TempDir tmp;
  const fs::path fallback = write_program(tmp, "runtime/python-arm64-torch/python.exe", kPythonLauncher);
  app::engine::RuntimeLaunchCatalog active;
  active.providers["qor-torch-media@1"] = "/deployments/torch/payload/python/python.exe";
  active.providers["qor-service-core@1"] = "/deployments/service/payload/python/python.exe";
  FixedCatalog with_provider(active);
  FixedCatalog empty(app::engine::RuntimeLaunchCatalog{});
  FixedCatalog broken(Result<app::engine::RuntimeLaunchCatalog>(fail("The runtime launch catalog is unavailable.")));
  const std::string install = "Install and activate the trusted Torch/media runtime before converting a LoRA.";

  // value_or("") turns a refusal into an empty path, so a failure shows up as a plain mismatch
  // instead of reading a result that holds no value.
  EXPECT_EQ(app::conversion::require_torch_media_runtime(with_provider, tmp / "runtime").value_or(""),
            "/deployments/torch/payload/python/python.exe");
  EXPECT_EQ(app::conversion::require_torch_media_runtime(empty, tmp / "runtime").value_or(""), fallback);
  // Nothing was written under "elsewhere", so a folder without an interpreter ends in the same
  // refusal as having no folder at all.
  EXPECT_EQ(text_of(app::conversion::require_torch_media_runtime(empty, tmp / "elsewhere")), install);
  EXPECT_EQ(text_of(app::conversion::require_torch_media_runtime(empty, std::nullopt)), install);
  // This is the folder that served the empty catalog above. A catalog that fails to load is still
  // reported as such and is not covered up by the fallback.
  EXPECT_EQ(text_of(app::conversion::require_torch_media_runtime(broken, tmp / "runtime")),
            "The runtime launch catalog is unavailable.");
}

// One change to a runtime that would otherwise be accepted, or another model name, and the answer
// that must follow.
struct LocateCase {
  std::string name;
  // Runs after the plain script has been written and before it is looked up, so it may remove,
  // move or replace that file.
  std::function<void(const ConverterFixture&, const fs::path& script)> arrange;
  std::string contract_model = "z-image-turbo-512";
  std::string expected;  // "ok" or the refusal
};

class ConverterProcessLocate : public testing::TestWithParam<LocateCase> {};

// Each case starts from a runtime with an engine and a plain Z-Image script, so a refusal comes
// from the case's own arrangement or model and not from a half-built folder.
TEST_P(ConverterProcessLocate, OnlyAPlainScriptInsideTheRuntimeIsRun) {
  ConverterFixture fx;
  const fs::path script = fx.runtime() / "scripts/convert-zimage-turbo-512-lora.py";
  fx.tmp().write("resources/runtime/scripts/convert-zimage-turbo-512-lora.py", "print()\n");
  GetParam().arrange(fx, script);
  // The contract's model decides which script name is looked for. That is why the Flux case
  // reports a missing converter although the Z-Image script is in place.
  auto located = app::conversion::locate_lora_converter_script(accepted_contract(GetParam().contract_model), fx.runtime());
  EXPECT_EQ(text_of(located), GetParam().expected);
  if (located) {
    // The located path is expected with links resolved, so the comparison also holds where the
    // temporary folder itself is reached through a link.
    EXPECT_EQ(*located, fs::canonical(script));
  }
}

// Expected where something does exist at the script's path but is a link to a file, a folder, or a
// file that resolves to a place outside the runtime.
const std::string kRedirected = "The trusted LoRA converter is redirected or outside the runtime.";
// Leaves the plain script untouched, so the model name alone decides the outcome.
const auto kAsIs = [](const ConverterFixture&, const fs::path&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterProcessLocate,
    testing::Values(
        LocateCase{"PlainScript", kAsIs, "z-image-turbo-512", "ok"},
        LocateCase{"NoEngine", [](const ConverterFixture& fx, const fs::path&) {
                     // The converter script stays where it was; a runtime folder without the
                     // engine's file is refused as a whole.
                     fs::remove(fx.runtime() / "target/qorvane/app.py");
                   },
                   "z-image-turbo-512", "AI Qor Studio's signed generation runtime is missing. Repair or reinstall the app."},
        LocateCase{"ModelWithoutAConverter", kAsIs, "qor-sketch",
                   "The selected model does not expose an accepted LoRA converter."},
        LocateCase{"AnotherFamilysScriptMissing", kAsIs, "flux2-klein-9b-npu",
                   "The trusted LoRA converter is missing. Repair the service runtime."},
        LocateCase{"LinkToAFileInsideTheRuntime", [](const ConverterFixture& fx, const fs::path& script) {
                     // The link target is relative and resolves within the scripts folder, so it
                     // leads to a real file inside the runtime. Being a link is enough for the
                     // refusal.
                     fs::rename(script, fx.runtime() / "scripts/real.py");
                     fs::create_symlink("real.py", script);
                   },
                   "z-image-turbo-512", kRedirected},
        LocateCase{"DanglingLink", [](const ConverterFixture&, const fs::path& script) {
                     // The link exists but its target does not, which gives a sentence of its own
                     // and not the one for a missing converter.
                     fs::remove(script);
                     fs::create_symlink("gone.py", script);
                   },
                   "z-image-turbo-512", "The trusted LoRA converter is invalid."},
        LocateCase{"Folder", [](const ConverterFixture&, const fs::path& script) {
                     // A folder under the right name, inside the runtime, is still not a script
                     // that can be run.
                     fs::remove(script);
                     fs::create_directory(script);
                   },
                   "z-image-turbo-512", kRedirected},
        LocateCase{"ScriptsFolderLinkedOutside", [](const ConverterFixture& fx, const fs::path&) {
                     // The script remains a plain file when seen through the linked folder. Only
                     // resolving the full path shows that it now lies beside the runtime and not
                     // in it.
                     fs::rename(fx.runtime() / "scripts", fx.tmp() / "outside");
                     fs::create_directory_symlink(fx.tmp() / "outside", fx.runtime() / "scripts");
                   },
                   "z-image-turbo-512", kRedirected}),
    [](const auto& info) { return info.param.name; });

// Gives back the progress points and, through the reference, the outcome. The points are returned
// even when the run fails, which the deadline test relies on to see what arrived before the
// converter hung.
std::vector<ConversionProgress> run_collecting(const app::conversion::ConverterCall& call,
                                               const app::conversion::ConverterSettings& settings,
                                               Result<formats::ConverterResult>& result) {
  std::vector<ConversionProgress> points;
  result = app::conversion::run_lora_converter(call, settings, [&](const ConversionProgress& p) { points.push_back(p); });
  return points;
}

TEST(ConverterProcess, AZImageStandInRunGivesEveryProgressPointAndTheExactFactorFiles) {
  ConverterFixture fx;
  const auto call = fx.call(zimage_converter_family(), kZImageContract, fx.install_stand_in(zimage_converter_family()));
  // Starts as a failure, so the assertion below can pass only on what the run itself assigned.
  Result<formats::ConverterResult> result = fail("not run");
  const auto points = run_collecting(call, fx.settings(), result);
  ASSERT_TRUE(result) << result.error().message;

  // An assertion that ends the test, because points[104] below would read past the end of a
  // shorter list.
  ASSERT_EQ(points.size(), 210u);
  // The three percentages checked here fit 10 + 60 × completed / 210: one factor gives 10.29 and
  // shows as 10, 105 give 40, and 210 give 70.
  EXPECT_EQ(points.front(), (ConversionProgress{"convert-factors", "Converting factors (1 of 210)", 10, 1, 210}));
  EXPECT_EQ(points[104], (ConversionProgress{"convert-factors", "Converting factors (105 of 210)", 40, 105, 210}));
  EXPECT_EQ(points.back(), (ConversionProgress{"convert-factors", "Converting factors (210 of 210)", 70, 210, 210}));

  const fs::path root = result->factor_root;
  // The factor folder lies two levels below staging, inside a work folder whose name begins with
  // the LoRA's id.
  EXPECT_EQ(root.parent_path().parent_path(), fx.staging());
  EXPECT_TRUE(root.parent_path().filename().string().starts_with("ember-fire-"));
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    ++files;
    bytes += entry.file_size();
  }
  // Two files for each of the 210 factors.
  EXPECT_EQ(files, 420u);
  EXPECT_EQ(bytes, 70041600u);
  // What the stand-in wrote is what the verification of a conversion accepts.
  auto factors = formats::factor_records_from_json(*result->record.find("factors"));
  ASSERT_TRUE(factors) << factors.error().message;
  EXPECT_EQ(text_of(formats::check_zimage_factor_inventory(root, *factors)), "ok");
}

// A converter of the test's own: argument parsing, a matching Z-Image result record in RESULT,
// and `out` for raw standard output; the body follows.
std::string fake_converter(std::string_view body) {
  // The script creates no factor file and its record lists none, yet cases below expect "ok": at
  // this stage the run does not ask for them. The digest and size are taken from the arguments and
  // the source, so they agree with the call. pad writes lines of at most 4096 bytes, line feed
  // included, so a large count tests the total volume and not the length of one line.
  return std::string(R"(import argparse, json, os, sys, time
parser = argparse.ArgumentParser()
for name in ("--source", "--expected-sha256", "--lora-id", "--staging-root"):
    parser.add_argument(name, required=True)
args = parser.parse_args()
RESULT = ("QOR_LORA_CONVERSION_RESULT=" + json.dumps({
    "schemaVersion": 1, "status": "converted", "modelFamily": "zimage-turbo-512",
    "contractId": "zimage-turbo-512-factor-input-rank16-v1", "rankClass": 16,
    "sourceSha256": args.expected_sha256, "sourceBytes": os.path.getsize(args.source),
    "factorCount": 210, "tensorCount": 420, "qualification": "verified",
    "factorRoot": os.path.join(args.staging_root, "work", "factors"), "factors": []}) + "\n").encode()
out = sys.stdout.buffer
def pad(count):
    while count > 0:
        n = min(count, 4096)
        out.write(b"x" * (n - 1) + b"\n")
        count -= n
)") + std::string(body) + "\nout.flush()\n";
}

// The body is Python placed after the shared preamble, so it can use RESULT, out, pad, args and
// the imported modules.
struct ExitCase {
  std::string name;
  std::string body;
  std::string expected;  // "ok" or the refusal
};

class ConverterProcessEnd : public testing::TestWithParam<ExitCase> {};

// The empty function passed for progress shows that a caller may run a converter without listening
// to it.
TEST_P(ConverterProcessEnd, IsJudgedOnceTheConverterHasExited) {
  ConverterFixture fx;
  const auto& family = zimage_converter_family();
  const auto call = fx.call(family, kZImageContract, fx.install_script(family, fake_converter(GetParam().body)));
  EXPECT_EQ(text_of(app::conversion::run_lora_converter(call, fx.settings(), {})), GetParam().expected);
}

// The limit is 8 MiB, 8388608 bytes, and is itself still allowed. pad is given that total less the
// record's length, so the sum is exact. The two streams are counted apart: a full 8 MiB of errors
// plus a record on standard output passes. The case with one byte too many then sleeps for ten
// minutes, so it ends soon only if the run stops the converter itself. Its last byte is not held
// back in a buffer while it sleeps, because Python runs with PYTHONUNBUFFERED=1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterProcessEnd,
    testing::Values(
        ExitCase{"ResultThenExitCodeZero", "out.write(RESULT)", "ok"},
        ExitCase{"ResultThenExitCodeOne", "out.write(RESULT)\nout.flush()\nsys.exit(1)",
                 "LoRA conversion failed. The source may not satisfy the exact target, shape, rank, dtype, or "
                 "finite-value contract."},
        ExitCase{"ExitCodeZeroWithoutResult", "out.write(b'done\\n')",
                 "The trusted LoRA converter did not return a result record."},
        ExitCase{"OutputOfExactlyEightMebibytes", "out.write(RESULT)\npad(8388608 - len(RESULT))", "ok"},
        ExitCase{"OutputOfOneByteMore", "out.write(RESULT)\npad(8388609 - len(RESULT))\ntime.sleep(600)", kExcessive},
        ExitCase{"ErrorsOfExactlyEightMebibytes", "sys.stderr.buffer.write(b'e' * 8388608)\nout.write(RESULT)", "ok"},
        ExitCase{"ErrorsOfOneByteMore", "sys.stderr.buffer.write(b'e' * 8388609)\nout.write(RESULT)", kExcessive},
        ExitCase{"InvalidTextBeforeAValidResult", "out.write(b'\\xff\\n')\nout.write(RESULT)",
                 "The trusted LoRA converter returned invalid text."}),
    [](const auto& info) { return info.param.name; });

// The script writes what it sees into the staging folder, the one place it learns from its
// arguments, and then sends a valid record so that the run ends well and the file can be read.
TEST(ConverterProcess, AChildSeesItsCommandLineFolderAndTheEnginesEnvironment) {
  ConverterFixture fx;
  const auto& family = zimage_converter_family();
  const fs::path script = fx.install_script(family, fake_converter(R"(
with open(os.path.join(args.staging_root, "seen.json"), "w") as seen:
    json.dump({"argv": sys.argv, "cwd": os.getcwd(), "bytecode": sys.flags.dont_write_bytecode,
               "env": dict(os.environ)}, seen)
out.write(RESULT))"));
  const auto call = fx.call(family, kZImageContract, script);
  // Each inherited value set here meets a different rule: PYTHONPATH must be dropped,
  // QOR_STATE_ROOT and PYTHONUNBUFFERED must be replaced by the run's own values, and the last one
  // must pass unchanged.
  auto settings = fx.settings();
  settings.inherited.set("PYTHONPATH", (fx.tmp() / "elsewhere").string());
  settings.inherited.set("QOR_STATE_ROOT", "/somewhere/else");
  settings.inherited.set("PYTHONUNBUFFERED", "0");
  settings.inherited.set("QOR_TEST_CONVERTER_MODE", "hang@other");
  ASSERT_EQ(text_of(app::conversion::run_lora_converter(call, settings, {})), "ok");

  auto seen = json::parse(read_file(fx.staging() / "seen.json"));
  ASSERT_TRUE(seen) << seen.error().message;
  // Python's sys.argv begins with the script and leaves out the interpreter and its options, so
  // the list has nine entries and the bytecode flag is checked separately.
  json::Array argv;
  for (const std::string& arg : {script.string(), std::string("--source"), call.source.string(),
                                 std::string("--expected-sha256"), call.source_sha256, std::string("--lora-id"),
                                 std::string("ember-fire"), std::string("--staging-root"), fx.staging().string()}) {
    argv.emplace_back(arg);
  }
  EXPECT_EQ(*seen->find("argv"), json::Value(argv));
  // getcwd reports a path with links resolved, so this holds as long as the temporary folder is
  // not itself reached through a link.
  EXPECT_EQ(*seen->find("cwd"), json::Value(script.parent_path().string()));
  EXPECT_EQ(*seen->find("bytecode"), json::Value(std::uint64_t{1}));
  const json::Value& env = *seen->find("env");
  EXPECT_EQ(*env.find("PYTHONDONTWRITEBYTECODE"), json::Value("1"));
  EXPECT_EQ(*env.find("PYTHONUNBUFFERED"), json::Value("1"));
  // Comes from the settings' state root and not from the inherited "/somewhere/else".
  EXPECT_EQ(*env.find("QOR_STATE_ROOT"), json::Value((fx.tmp() / "data/state").string()));
  EXPECT_EQ(*env.find("QOR_BACKEND_PORT"), json::Value("7866"));
  EXPECT_EQ(env.find("PYTHONPATH"), nullptr);
  // The stand-ins' switch is the tests' own and passes the engine's policy.
  EXPECT_EQ(*env.find("QOR_TEST_CONVERTER_MODE"), json::Value("hang@other"));
}

// Whether any process of the group is still alive (a zombie is not).
bool group_alive(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the rest are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, has no closing
    // bracket and is passed over.
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in brackets and may itself contain brackets or spaces, so the last
    // closing one marks where the fixed fields start.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    // After the name come state, parent and group: " S 1 4242" gives state S, parent 1 and group
    // 4242.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z') {
      return true;
    }
  }
  return false;
}

// The converter forks before it hangs, so stopping the first process alone would leave a second
// one sleeping. The script records its process group so that the test can look for survivors
// afterwards.
TEST(ConverterProcess, AHungConverterEndsAtTheDeadlineWithNothingOfItsGroupLeft) {
  ConverterFixture fx;
  const auto& family = zimage_converter_family();
  const auto call = fx.call(family, kZImageContract, fx.install_script(family, fake_converter(R"(
child = os.fork()
if child == 0:
    time.sleep(600)
    os._exit(0)
with open(os.path.join(args.staging_root, "group"), "w") as group:
    group.write(str(os.getpgrp()))
out.write(b'QOR_LORA_CONVERSION_PROGRESS={"schemaVersion":1,"stage":"convert-factors","completed":1,"total":210}\n')
out.flush()
time.sleep(600))")));
  auto settings = fx.settings();
  // Shortens the wait for the test. The refusal's text names 30 minutes whatever deadline is set.
  settings.deadline = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  Result<formats::ConverterResult> result = fail("not run");
  const auto points = run_collecting(call, settings, result);
  EXPECT_EQ(text_of(result), "The trusted LoRA converter did not finish within 30 minutes.");
  // Well above the two-second deadline, for slow machines, and far below the script's 600 seconds
  // of sleep, so passing means that the run was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The point sent before the hang was delivered although the run failed.
  EXPECT_EQ(points.size(), 1u);

  const pid_t group = std::stoi(read_file(fx.staging() / "group"));
  ASSERT_GT(group, 1);
  // Killed processes can take a moment to leave the process table, so the group is polled for up
  // to ten seconds instead of being checked once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (group_alive(group) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(group_alive(group));
}

// The script sends 4096 chunks of 65536 bytes, 256 MiB in a single line. A reader that waited for
// the line's end before counting would have to hold all of it.
TEST(ConverterProcess, ALineWithoutEndIsRefusedWithinASmallBoundOfMemory) {
#if defined(QOR_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make a memory bound meaningless";
#endif
  ConverterFixture fx;
  const auto& family = zimage_converter_family();
  const auto call = fx.call(family, kZImageContract, fx.install_script(family, fake_converter(R"(
chunk = b"x" * 65536
for _ in range(4096):
    out.write(chunk))")));
  const auto settings = fx.settings();
  // 256 MiB without a line feed, read in a process of its own so its peak memory is this run's.
  const ChildRun run = run_in_child([&] { return text_of(app::conversion::run_lora_converter(call, settings, {})); });
  ASSERT_TRUE(run.completed);
  EXPECT_EQ(run.output, kExcessive);
  // A negative figure would slip under the upper bound below, so it is ruled out first.
  EXPECT_GE(run.peak_rss_kib, 0);
  // 64 MiB in KiB, a quarter of what the converter sends, so keeping the whole line in memory
  // cannot pass.
  EXPECT_LT(run.peak_rss_kib, 64 * 1024);
}

}  // namespace
}  // namespace qor::test
