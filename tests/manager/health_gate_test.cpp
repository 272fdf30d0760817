// The health gate: how a probe's output is judged, and real probes (shell scripts standing in for
// a runtime's entry program) started, awaited, killed and read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allowlisted_manifest.hpp"
#include "core/json_reader.hpp"
#include "manager/health_closures.hpp"
#include "manager/health_gate.hpp"
#include "manager/health_scripts.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_io.hpp"
#include "support/captured_output.hpp"
#include "support/signed_runtime.hpp"
#include "support/temp_dir.hpp"

namespace qor::manager {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every runtime these cases probe has a 1.0.0 entry.
const AllowlistEntry& entry_of(std::string_view runtime_id) {
  // The lookup returns a pointer that may be null. The throw turns a missing entry into a failed
  // test, since no reference could be returned for it.
  if (const AllowlistEntry* entry = find_allowlist_entry(runtime_id, "1.0.0")) return *entry;
  throw std::logic_error("no allowlist entry");
}

// One runtime for each kind of probe the cases cover: an import marker, a stack report, a video
// report and a version line.
constexpr std::string_view kService = "qor-service-windows-arm64";
constexpr std::string_view kStack = "qor-qnn249-windows-arm64";
constexpr std::string_view kVideo = "qor-mediafoundation-windows-arm64";
constexpr std::string_view kCaption = "qor-caption-llm-windows-arm64";

// An accepted report with seven members. The refused stack cases are made from it by changing one
// detail each, so the cause of a refusal is known.
constexpr std::string_view kStackReport =
    R"({"format":"qor-python-stack-health","formatVersion":1,"machine":"arm64","onnxruntime":"1.29.0",)"
    R"("onnxruntimeQnn":"2.5.0","python":"3.14.6","qnnHtpDll":"2.49.40.0"})";
// 33 is the smallest byte count shown to be accepted; the same report with 32 is refused.
constexpr std::string_view kVideoReport =
    R"({"format":"qor-video-encoder-result","formatVersion":1,"codec":"h264-mediafoundation","container":"mp4",)"
    R"("width":64,"height":64,"frames":8,"fps":8,"bytes":33})";

// Changes the first occurrence only. The text searched for must be present: otherwise find returns
// npos and the library's replace throws std::out_of_range. Replacing "}" in the stack report with
// ",\"extra\":1}" adds an eighth member just before the end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// One judged output. No process runs for it: output and error are what a probe would have written
// to standard output and standard error. The name becomes part of the test's name, so it has to be
// unique and made of letters and digits.
struct OutputCase {
  std::string name;
  std::string_view runtime_id;
  std::string output;
  std::string error;
  std::string refusal;  // empty: accepted; ending in "*": the refusal begins so
};

class HealthOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(HealthOutput, IsJudgedByItsProbeKind) {
  const OutputCase& c = GetParam();
  auto judged = check_health_output(entry_of(c.runtime_id), c.output, c.error);
  // An accepted case ends here, because everything below reads the error of a refused one.
  if (c.refusal.empty()) {
    EXPECT_TRUE(judged) << judged.error().message;
    return;
  }
  ASSERT_FALSE(judged);
  EXPECT_EQ(manager_error_code(judged.error()), "healthGateFailed");
  // The star is cut off and the rest compared as a prefix, for refusals whose tail comes from the
  // JSON parser. Without a star the whole message has to match.
  if (c.refusal.ends_with('*')) {
    EXPECT_TRUE(judged.error().message.starts_with(c.refusal.substr(0, c.refusal.size() - 1)))
        << judged.error().message;
  } else {
    EXPECT_EQ(judged.error().message, c.refusal);
  }
}

// Shared by the extra member, the fractional format version and the different DLL version: the
// refusal does not say which detail differed.
const std::string kContract =
    "runtime Python, architecture, ONNX Runtime, onnxruntime-qnn, or QNN DLL version does not match the signed contract";
const std::string kVideoMismatch = "video codec health output did not match the signed contract";
const std::string kNoArm64 = "caption runtime health output did not report an arm64 build";

// The import marker may have blanks around it but no other line beside it, while warnings on
// standard error do no harm. In a report, a repeated member counts with its last value, so the
// leading "python":"2" loses to the later "3.14.6", and 1.0 does not pass for the integer 1. The
// version probe is judged by standard error alone: a stray \xff on standard output is accepted,
// but a cut-off \xc3 on standard error is refused. Its version line may be indented, and arm64 may
// stand on a different line.
INSTANTIATE_TEST_SUITE_P(
    HealthGate, HealthOutput,
    ::testing::Values(
        OutputCase{"ImportWithCrLf", kService, "PYTHON_IMPORT_OK\r\n", "", ""},
        OutputCase{"ImportWithBlanksAndStderrWarnings", kService, "  PYTHON_IMPORT_OK \n", "DeprecationWarning: x\n", ""},
        OutputCase{"ImportWithAWarningLine", kService, "warning: slow\nPYTHON_IMPORT_OK\n", "",
                   "runtime import returned unexpected output"},
        OutputCase{"ImportNothing", kService, "", "", "runtime import returned unexpected output"},
        OutputCase{"ImportNotUtf8", kService, "PYTHON_IMPORT_OK\xff", "", "runtime health output is not UTF-8"},
        OutputCase{"StackReport", kStack, std::string(kStackReport) + "\n", "", ""},
        OutputCase{"StackReportLastValueOfARepeatedMember", kStack,
                   replaced(std::string(kStackReport), "\"format\":", "\"python\":\"2\",\"format\":"), "", ""},
        OutputCase{"StackReportEighthMember", kStack, replaced(std::string(kStackReport), "}", ",\"extra\":1}"), "",
                   kContract},
        OutputCase{"StackReportFractionalVersion", kStack,
                   replaced(std::string(kStackReport), "\"formatVersion\":1", "\"formatVersion\":1.0"), "", kContract},
        OutputCase{"StackReportOtherDll", kStack, replaced(std::string(kStackReport), "2.49.40.0", "2.49.40.1"), "",
                   kContract},
        OutputCase{"StackReportCutOff", kStack, std::string(kStackReport).substr(0, 60), "",
                   "runtime stack health output is invalid: EOF while parsing*"},
        OutputCase{"StackReportTwoValues", kStack, std::string(kStackReport) + " {}", "",
                   "runtime stack health output is invalid: trailing characters*"},
        OutputCase{"StackReportArray", kStack, "[1]", "", "runtime stack health output is not an object"},
        OutputCase{"VideoReport", kVideo, std::string(kVideoReport), "", ""},
        OutputCase{"VideoReportTooFewBytes", kVideo, replaced(std::string(kVideoReport), "33", "32"), "", kVideoMismatch},
        OutputCase{"VideoReportFractionalWidth", kVideo, replaced(std::string(kVideoReport), "64", "64.0"), "",
                   kVideoMismatch},
        OutputCase{"VideoReportMissingMember", kVideo, replaced(std::string(kVideoReport), ",\"fps\":8", ""), "",
                   kVideoMismatch},
        OutputCase{"VideoReportNull", kVideo, "null", "", "video codec health output is not an object"},
        OutputCase{"VideoReportGarbage", kVideo, "encoder ok", "", "video codec health output is invalid: *"},
        OutputCase{"VersionOnStderr", kCaption, "\xff", "build: 7\n  version: 7 (arm64)\r\n", ""},
        OutputCase{"VersionIndentedAndArm64OnAnotherLine", kCaption, "", "load\r\n\tversion: 7\r\nbuilt for arm64\n", ""},
        OutputCase{"VersionOnStdoutOnly", kCaption, "version: 7 arm64\n", "", kNoArm64},
        OutputCase{"Arm64WithoutVersionLine", kCaption, "", "build arm64\nversions: 7\n", kNoArm64},
        OutputCase{"VersionLineWithoutArm64", kCaption, "", "version: 7 (x86_64)\n", kNoArm64},
        OutputCase{"VersionNotUtf8", kCaption, "", "version: arm64 \xc3", "runtime health output is not UTF-8"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// Deployments of allowlisted runtimes whose entry program is a shell script written by the test.
class HealthProbeRun : public ::testing::Test {
 protected:
  TempDir dir_;
  // Gives each deployment of a test its own folder and its own digest.
  int deployments_ = 0;

  // Writes only the entry program to disk and builds the catalog entry in memory, without a
  // package or signature. The manifest copies the allowlist entry, so the gate finds the script at
  // the path that entry names. If the version has no entry, matching() falls back to the golden
  // manifest.
  store::CatalogEntry deployed(std::string_view runtime_id, std::string_view version, std::string_view script) {
    store::CatalogEntry entry;
    entry.manifest = matching(runtime_id, version);
    entry.runtime_id = entry.manifest.runtime_id;
    entry.runtime_version = entry.manifest.runtime_version;
    // The first deployment gets 64 times 'a', the second 64 times 'b'. The digests must differ
    // because they serve as catalog keys, and they stay hexadecimal for the first six deployments.
    // The counter is read here before the next line raises it.
    entry.manifest_sha256 = std::string(64, static_cast<char>('a' + deployments_));
    entry.deployment_path = dir_ / ("deployment-" + std::to_string(deployments_++));
    // The execute permission is needed because the gate launches this file directly; the script's
    // first line then selects the shell.
    test::write_bytes(entry.deployment_path / entry.manifest.entry_points.at(0).path, script, fs::perms(0755));
    return entry;
  }
  store::CatalogEntry service(std::string_view script) { return deployed(kService, "1.0.0", script); }

  // Folds the outcome into one string, so a single comparison covers both code and message, and an
  // unexpected refusal shows its full text in the test output.
  std::string gate_refusal(const store::CatalogEntry& entry, HealthGateTiming timing = {}) {
    auto ran = HealthGate(timing).run(entry);
    return ran ? "<passed>" : std::string(manager_error_code(ran.error())) + ": " + ran.error().message;
  }
};

// Gone: no such process, or only its exit status left for a parent that has not asked yet.
bool process_gone(pid_t pid) {
  // Looks up to 200 times, 10 ms apart, so a killed process has about 2 seconds to disappear.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A file that cannot be opened or read means the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // search starts from the last ')'. The state letter follows one blank later: in "42 (a) b) S
    // 1" that gives S. Z marks a process that has ended but has not been reaped.
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives 0 when the file is missing or does not start with a number.
pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The script checks its own surroundings and reports the first mismatch on standard error. The
// variables are set in this process first, so the probe can only miss them if the gate removes or
// replaces them.
TEST_F(HealthProbeRun, PythonProbesGetTheirArgumentsACleanedEnvironmentAndTheProgramsFolder) {
  ::setenv("PYTHONPATH", "/elsewhere", 1);
  ::setenv("PYTHONSTARTUP", "/elsewhere/start.py", 1);
  ::setenv("NO_PROXY", "localhost", 1);
  // ${NAME+set} expands to "set" even for an empty variable, so the Python settings must be
  // absent, not just blank. read succeeds only if a line arrives, so an empty standard input
  // passes. The fourth argument is the import script itself. It is run with modules from the
  // standard library because PIL may not be installed here, and its real output is what the gate
  // then judges.
  const store::CatalogEntry entry = service(
      "#!/bin/sh\n"
      "fail() { echo \"$1\" >&2; exit 9; }\n"
      "[ \"$#\" = 5 ] && [ \"$1 $2 $3\" = '-I -B -c' ] && [ \"$5\" = '[\"PIL\"]' ] || fail \"arguments: $*\"\n"
      "[ -z \"${PYTHONPATH+set}${PYTHONHOME+set}${PYTHONSTARTUP+set}\" ] || fail 'python settings inherited'\n"
      "[ \"$NO_PROXY $PYTHONDONTWRITEBYTECODE $HF_HUB_OFFLINE $TRANSFORMERS_OFFLINE $DIFFUSERS_OFFLINE "
      "$HF_HUB_DISABLE_TELEMETRY\" = '* 1 1 1 1 1' ] || fail 'environment'\n"
      "[ \"$(pwd -P)\" = \"$(cd \"$(dirname \"$0\")\" && pwd -P)\" ] || fail \"folder: $(pwd)\"\n"
      "read -r line && fail 'standard input is not empty'\n"
      // The real import script, over modules every Python has.
      "exec python3 -I -B -c \"$4\" '[\"json\",\"os.path\"]'\n");
  // A failed check exits with 9, so its text, such as "folder: ...", would appear here in place of
  // "<passed>".
  EXPECT_EQ(gate_refusal(entry), "<passed>");
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONSTARTUP");
  ::unsetenv("NO_PROXY");
}

// "$*" joins all arguments, so the comparison fails for a missing argument as well as for an
// additional one. The video script answers on standard output and the caption script on standard
// error, where the gate looks for each.
TEST_F(HealthProbeRun, NativeProbesGetTheirOneArgument) {
  EXPECT_EQ(gate_refusal(deployed(kVideo, "1.0.0",
                                  "#!/bin/sh\n[ \"$*\" = --self-test ] || exit 9\necho '" + std::string(kVideoReport) + "'\n")),
            "<passed>");
  EXPECT_EQ(gate_refusal(deployed(kCaption, "1.0.1",
                                  "#!/bin/sh\n[ \"$*\" = --version ] || exit 9\necho 'version: 7 (arm64)' >&2\n")),
            "<passed>");
}

TEST_F(HealthProbeRun, AFailedProbeIsReportedWithItsStatusAndTrimmedStandardError) {
  struct Case {
    std::string script;
    std::string message;
  };
  // Standard output stays out of the message. Blank lines around standard error are trimmed but
  // the line break inside it is kept, and an empty one leaves the message ending in ": ". The
  // octal \377 is the byte 0xFF, which is not valid UTF-8 and is reported as the replacement
  // character EF BF BD.
  const Case cases[] = {
      {"echo noise\nprintf '\\nTraceback (most recent call last):\\nModuleNotFoundError: PIL\\n\\n' >&2\nexit 1",
       "runtime health check failed with exit code: 1: Traceback (most recent call last):\nModuleNotFoundError: PIL"},
      {"exit 2", "runtime health check failed with exit code: 2: "},
      {"kill -9 $$", "runtime health check failed with signal: 9: "},
      {"printf 'bad \\377 byte' >&2\nexit 1", "runtime health check failed with exit code: 1: bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate_refusal(service("#!/bin/sh\n" + c.script + "\n")), "healthGateFailed: " + c.message) << c.script;
  }
}

TEST_F(HealthProbeRun, OutputBeyondWhatIsKeptIsDrainedSoTheProbeNeverBlocks) {
  // 1 MiB on each stream: far more than a pipe holds.
  EXPECT_EQ(gate_refusal(service("#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' x\necho PYTHON_IMPORT_OK\n")),
            "healthGateFailed: runtime import returned unexpected output");
  auto ran = HealthGate().run(service("#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' e >&2\nexit 1\n"));
  ASSERT_FALSE(ran);
  const std::string lead = "runtime health check failed with exit code: 1: ";
  // Of the megabyte written to standard error, exactly kHealthKeptBytes bytes reach the message.
  EXPECT_EQ(ran.error().message, lead + std::string(kHealthKeptBytes, 'e'));
}

TEST_F(HealthProbeRun, AProbeThatNeverEndsIsKilledAtTheDeadline) {
  // exec replaces the shell but keeps its process id, so the id written to the file is also that
  // of the sleeping program.
  const store::CatalogEntry entry = service("#!/bin/sh\necho $$ > \"$0.pid\"\necho started\nexec sleep 1000\n");
  // The short deadline keeps the test to about a second, and the message repeats it in whole
  // seconds.
  EXPECT_EQ(gate_refusal(entry, {.deadline = std::chrono::seconds(1), .poll = std::chrono::milliseconds(20)}),
            "healthGateFailed: runtime health gate timed out after 1 seconds");
  const fs::path program = entry.deployment_path / "payload/python/python.exe";
  EXPECT_TRUE(process_gone(read_pid(program.native() + ".pid")));
}

TEST_F(HealthProbeRun, ABackgroundChildHoldingTheOutputIsKilledWithTheProbe) {
  // The background sleep inherits the probe's standard output. The pipe therefore stays open after
  // the shell has exited, until the child ends too.
  const store::CatalogEntry entry = service("#!/bin/sh\nsleep 1000 &\necho $! > \"$0.pid\"\necho PYTHON_IMPORT_OK\n");
  EXPECT_EQ(gate_refusal(entry), "<passed>");
  const fs::path program = entry.deployment_path / "payload/python/python.exe";
  const pid_t child = read_pid(program.native() + ".pid");
  // An unread id would be 0, and process_gone(0) would report success without having looked at the
  // child.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child));
}

TEST_F(HealthProbeRun, ADescendantThatLeftTheGroupCannotHoldTheGateBeyondItsBound) {
  // setsid moves the sleeper into a session and process group of its own, where a signal to the
  // probe's group does not reach it. The loop waits for the id file, so the sleeper has already
  // left when the marker is printed and the probe ends.
  const store::CatalogEntry entry =
      service("#!/bin/sh\nsetsid sh -c 'echo $$ > \"$0.pid\"; exec sleep 1000' \"$0\" &\n"
              "while [ ! -s \"$0.pid\" ]; do sleep 0.01; done\necho PYTHON_IMPORT_OK\n");
  // The marker was written and the probe exited normally, yet the gate refuses, because the output
  // did not close within the 300 ms allowed for reading it.
  EXPECT_EQ(gate_refusal(entry, {.reader_bound = std::chrono::milliseconds(300)}),
            "healthGateFailed: runtime health stdout stayed open after the probe ended");
  const pid_t escaped = read_pid((entry.deployment_path / "payload/python/python.exe").native() + ".pid");
  // The sleeper outlives the gate and has to be ended by the test. The id must be positive first:
  // kill with 0 would signal the test's own process group.
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
}

TEST_F(HealthProbeRun, RefusalsBeforeAnyProbeRuns) {
  store::CatalogEntry not_executable = service("#!/bin/sh\necho PYTHON_IMPORT_OK\n");
  const fs::path program = not_executable.deployment_path / "payload/python/python.exe";
  // Without any execute bit the launch fails with "Permission denied". Removing the file further
  // down changes the reason to "No such file or directory".
  fs::permissions(program, fs::perms(0644));
  EXPECT_EQ(gate_refusal(not_executable),
            "healthGateFailed: could not launch " + program.native() + ": Permission denied");
  fs::remove(program);
  EXPECT_EQ(gate_refusal(not_executable),
            "healthGateFailed: could not launch " + program.native() + ": No such file or directory");

  store::CatalogEntry foreign = service("#!/bin/sh\necho PYTHON_IMPORT_OK\n");
  // Only the manifest's version changes, while the catalog entry keeps 1.0.0. The refusal names
  // 1.0.9, so the gate goes by the manifest. This refusal has its own code because the runtime is
  // unknown, not unhealthy.
  foreign.manifest.runtime_version = "1.0.9";
  EXPECT_EQ(gate_refusal(foreign),
            "unsupportedRuntime: runtime qor-service-windows-arm64@1.0.9 is not allowlisted by this manager");
}

// The stack report script run by this machine's Python over stand-in modules: the versions it
// reports come from distribution records and the DLL's own version resource.
class StackReportScript : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path site_ = dir_ / "site";

  // The modules are empty files that only need to be importable. The two package versions in the
  // report come from the METADATA records beside them.
  void SetUp() override {
    test::write_bytes(site_ / "numpy/__init__.py", "");
    test::write_bytes(site_ / "onnxruntime_qnn/__init__.py", "");
    test::write_bytes(site_ / "onnxruntime-1.29.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: onnxruntime\nVersion: 1.29.0\n");
    test::write_bytes(site_ / "onnxruntime_qnn-2.5.0.dist-info/METADATA",
                      "Metadata-Version: 2.1\nName: onnxruntime-qnn\nVersion: 2.5.0\n");
  }

  // A PE-like file whose version resource holds file version 2.49.40.0 behind some other bytes.
  static std::string dll(std::uint32_t signature = 0xFEEF04BD, std::size_t cut = 0) {
    // Both helpers append the low byte first, the order in which version resources are stored.
    auto u16 = [](std::string& s, std::uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); };
    auto u32 = [&](std::string& s, std::uint32_t v) {
      u16(s, static_cast<std::uint16_t>(v & 0xffff));
      u16(s, static_cast<std::uint16_t>(v >> 16));
    };
    // 128 bytes come before the resource, so a reader has to search for it rather than expect it
    // at the start.
    std::string out = "MZ" + std::string(126, '\0');
    // 92 is the 40 bytes before the fixed block plus its 52 bytes. The 40 are three 2-byte
    // lengths, 15 key characters of 2 bytes each, the terminator and the padding.
    u16(out, 92);  // wLength
    u16(out, 52);  // wValueLength
    u16(out, 0);   // wType
    for (char c : std::string_view("VS_VERSION_INFO")) u16(out, static_cast<std::uint8_t>(c));
    u16(out, 0);  // key terminator
    u16(out, 0);  // padding
    // Thirteen values of 4 bytes make the 52 bytes announced above. The third and fourth hold the
    // file version as 16-bit halves: 2 and 49, then 40 and 0, which reads as 2.49.40.0.
    const std::uint32_t fixed[13] = {signature, 0x10000, (2u << 16) | 49u, 40u << 16, 0, 0, 0x3f, 0, 0x40004, 2, 0, 0, 0};
    for (std::uint32_t v : fixed) u32(out, v);
    out += std::string(40, '\0');
    if (cut) out.resize(cut);
    return out;
  }

  platform::CapturedOutput run_script(std::string_view modules = R"(["numpy","onnxruntime_qnn"])") {
    platform::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {"-B", "-c", std::string(kStackReportScript), std::string(modules)};
    o.environment.set("PYTHONPATH", site_.native());
    o.std_output = platform::Stdio::pipe();
    o.std_error = platform::Stdio::pipe();
    auto child = platform::Process::spawn(o);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    auto captured = test::capture_output(child->take_stdout(), child->take_stderr(), {});
    // Waiting comes after both streams have been read to their end; a child blocked on a full pipe
    // would otherwise never exit.
    EXPECT_TRUE(child->wait());
    return captured ? *captured : platform::CapturedOutput{};
  }
};

TEST_F(StackReportScript, ReportsTheDllVersionFromItsBytesAsOneSortedCompactLine) {
  test::write_bytes(site_ / "onnxruntime_qnn/QnnHtp.dll", dll());
  platform::CapturedOutput out = run_script();
  ASSERT_EQ(out.error.bytes, "");
  auto report = json::parse(out.output.bytes);
  ASSERT_TRUE(report) << out.output.bytes;
  // The Python version and the machine name depend on the host. The first is taken from the report
  // and the second from uname; the rest of the line is fixed.
  const std::string python = *report->find("python")->if_string();
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  std::string machine = host.machine;
  for (char& c : machine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(out.output.bytes, R"({"format":"qor-python-stack-health","formatVersion":1,"machine":")" + machine +
                                  R"(","onnxruntime":"1.29.0","onnxruntimeQnn":"2.5.0","python":")" + python +
                                  R"(","qnnHtpDll":"2.49.40.0"})"
                                  "\n");
  // The comparison above used the report's own Python version, so this is the check on its value.
  EXPECT_TRUE(python.starts_with("3."));
}

TEST_F(StackReportScript, FailsWithTheResourceReadersTexts) {
  struct Case {
    std::string dll;  // empty: no file
    std::string text;
  };
  // From top to bottom: no file, a file without the version key, a file that ends 20 bytes into
  // the 52-byte fixed block (128 + 40 + 20 = 188), and a complete block with a wrong signature.
  const Case cases[] = {
      {"", "QnnHtp.dll version resource is unreadable"},
      {"MZ" + std::string(500, '\0'), "QnnHtp.dll has no version resource"},
      {dll(0xFEEF04BD, 128 + 40 + 20), "QnnHtp.dll fixed version is unreadable"},
      {dll(0x12345678), "QnnHtp.dll fixed version has an invalid signature"},
  };
  for (const Case& c : cases) {
    // Takes away the previous case's file, so a case with an empty dll really runs without one.
    // Removing a missing file is no error.
    fs::remove(site_ / "onnxruntime_qnn/QnnHtp.dll");
    if (!c.dll.empty()) test::write_bytes(site_ / "onnxruntime_qnn/QnnHtp.dll", c.dll);
    platform::CapturedOutput out = run_script();
    EXPECT_EQ(out.output.bytes, "");
    // Searches rather than compares, since Python may print a traceback around the text.
    EXPECT_NE(out.error.bytes.find(c.text), std::string::npos) << out.error.bytes;
  }
}

// The two closures the registry calls, over deployments of three allowlisted runtimes whose entry
// programs note in a log that they ran.
class HealthClosures : public HealthProbeRun {
 protected:
  fs::path log_ = dir_ / "probes.log";
  store::VerifiedCatalog catalog_;
  std::vector<store::PlannedRuntime> plan_;

  void SetUp() override {
    // Each script logs its own file name before it answers, so the log shows which probes ran and
    // in which order.
    const std::string note = "#!/bin/sh\necho $(basename \"$0\") >> '" + log_.native() + "'\n";
    add(deployed(kService, "1.0.0", note + "echo PYTHON_IMPORT_OK\n"));
    add(deployed(kVideo, "1.0.0", note + "echo '" + std::string(kVideoReport) + "'\n"));
    add(deployed(kCaption, "1.0.0", note + "echo 'version: 1 arm64' >&2\n"));
  }
  // The plan and the catalog are linked by the manifest digest. The plan copies its three fields
  // first, because the entry is then moved into the catalog.
  void add(store::CatalogEntry entry) {
    plan_.push_back({entry.runtime_id, entry.runtime_version, entry.manifest_sha256});
    catalog_.entries.emplace(entry.manifest_sha256, std::move(entry));
  }
  std::string probes_run() { return test::read_file(log_); }
};

TEST_F(HealthClosures, ABaselineProbesOnlyWhatItNewlyInstalledAndNumbersThoseInPlanOrder) {
  const fs::path lines = dir_ / "progress";
  {
    std::ofstream create(lines);
  }
  const int fd = ::open(lines.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ProgressWriter writer(fd);
  // The video runtime at index 1 counts as installed earlier. It is skipped and also left out of
  // the numbering, so the caption runtime is "2 of 2" although it is third in the plan.
  const std::set<std::string> newly_installed = {plan_[0].manifest_sha256, plan_[2].manifest_sha256};
  EXPECT_TRUE(health_check_baseline_runtime(HealthGate(), newly_installed, "installBaseline", writer, plan_, catalog_));
  ::close(fd);
  EXPECT_EQ(probes_run(), "python.exe\nllama-mtmd-cli.exe\n");
  const std::string lead = R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"progress",)"
                           R"("operation":"installBaseline","phase":"health","message":"Health Check )";
  EXPECT_EQ(test::read_file(lines), lead + "1 of 2: qor-service-windows-arm64@1.0.0\"}\n" + lead +
                                        "2 of 2: qor-caption-llm-windows-arm64@1.0.0\"}\n");

  // Nothing new: no line, no probe.
  ProgressWriter unused(-1);
  EXPECT_TRUE(health_check_baseline_runtime(HealthGate(), {}, "installBaseline", unused, plan_, catalog_));
  EXPECT_EQ(probes_run(), "python.exe\nllama-mtmd-cli.exe\n");
}

TEST_F(HealthClosures, TheFirstFailureEndsTheCheckAndNamesItsCause) {
  // The plan is now service, the missing runtime, video, caption. No catalog entry has this
  // digest, so the check stops at the second place, after the service probe alone.
  plan_.insert(plan_.begin() + 1, {"qor-gone", "1.0.0", std::string(64, 'f')});
  auto single = health_check_activation(HealthGate(), plan_, catalog_);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "activation plan runtime disappeared");
  EXPECT_EQ(probes_run(), "python.exe\n");

  ProgressWriter unused(-1);
  // After the insertion, index 1 is the missing runtime and index 2 the video one. The missing
  // runtime is reported instead of a write error on descriptor -1, so it is looked up before its
  // progress line is written.
  const std::set<std::string> all = {plan_[1].manifest_sha256, plan_[2].manifest_sha256};
  auto baseline = health_check_baseline_runtime(HealthGate(), all, "installBaseline", unused, plan_, catalog_);
  ASSERT_FALSE(baseline);
  EXPECT_EQ(baseline.error().message, "baseline activation plan runtime disappeared");

  // A progress line that cannot be written fails the closure before its probe.
  auto unwritten =
      health_check_baseline_runtime(HealthGate(), {plan_[2].manifest_sha256}, "installBaseline", unused, plan_, catalog_);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message, "runtime-manager I/O failed: Bad file descriptor");
  // Still the single line from the activation check: neither baseline call got as far as a probe.
  EXPECT_EQ(probes_run(), "python.exe\n");
}

}  // namespace
}  // namespace qor::manager
