// The line format and the error codes: fixed to the byte, since callers parse them strictly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "formats/archive/bundle_error.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process.hpp"
#include "store/registry_error.hpp"

#include "manager/messages.hpp"

namespace qor::manager {
namespace {

// Builds messages and errors through the manager's own constructors and compares the encoded line,
// code or text with a literal. The first tests encode a ManagerMessage directly. The pipe test
// then sends progress through a ProgressWriter and expects the same bytes the encoder gives, so
// the writer and the encoder cannot drift apart. The parameterised suite at the end takes one
// Error from each helper and checks both manager_error_code and the message carried with it.
TEST(ManagerMessages, ProgressAndErrorLinesKeepTheirDeclaredMemberOrder) {
  EXPECT_EQ(encode_manager_message(ManagerMessage::progress("list", "catalog", "Verifying Installed Runtime Receipts")),
            R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"progress","operation":"list",)"
            R"("phase":"catalog","message":"Verifying Installed Runtime Receipts"})"
            "\n");
  EXPECT_EQ(encode_manager_message(ManagerMessage::error(invalid_request("line\nbreak \"quoted\" é/\x01"))),
            R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"error","code":"invalidRequest",)"
            R"("message":"line\nbreak \"quoted\" é/\u0001"})"
            "\n");
}

// Members go in out of order at both depths, b before a and runtime before disposition, and come
// out sorted. The envelope is not sorted, since type stands before result, and the array keeps its
// order of 2.5 then -3.
TEST(ManagerMessages, ResultObjectsAreSortedByKeyAtEveryDepth) {
  json::Object inner;
  inner.push_back("b", 1);
  inner.push_back("a", json::Array{json::Value(2.5), json::Value(-3)});
  json::Object result;
  result.push_back("runtime", std::move(inner));
  result.push_back("disposition", "installed");
  result.push_back("objectsCreated", 3);
  result.push_back("objectsReused", 0);
  EXPECT_EQ(encode_manager_message(ManagerMessage::result(std::move(result))),
            R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"result","result":)"
            R"({"disposition":"installed","objectsCreated":3,"objectsReused":0,"runtime":{"a":[2.5,-3],"b":1}}})"
            "\n");
}

TEST(ManagerMessages, ProgressIsWrittenLineByLineAndAFailedWriteIsAnIoError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    // The writer's scope ends before the test closes the descriptor. With the write end closed,
    // reading past the last line meets end of file instead of waiting for more.
    ProgressWriter writer(fds[1]);
    ASSERT_TRUE(emit_progress(writer, "install", "verify", "Verifying Publisher, Signature, And Files"));
    ASSERT_TRUE(emit_baseline_progress(writer, "installBaselineBundle", "extract", "Extracting"));
  }
  ::close(fds[1]);
  auto written = platform::read_up_to(fds[0], 4096);
  ::close(fds[0]);
  ASSERT_TRUE(written);
  // The two lines are joined with nothing between them, because each encoded message already ends
  // in its own newline. The baseline helper must give the same form as the ordinary one.
  EXPECT_EQ(*written, encode_manager_message(ManagerMessage::progress("install", "verify",
                                                                      "Verifying Publisher, Signature, And Files")) +
                          encode_manager_message(ManagerMessage::progress("installBaselineBundle", "extract", "Extracting")));

  // A pipe whose reader has gone: with SIGPIPE ignored, as the program does first, a write error.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Without this the write below would kill the test process with SIGPIPE; with the signal
  // ignored, write returns EPIPE, which can be reported as an error.
  platform::ignore_sigpipe();
  ProgressWriter broken(fds[1]);
  // The failure must come back from this very call: a writer that held the line for later would
  // return success here.
  auto failed = emit_progress(broken, "list", "catalog", "Verifying Installed Runtime Receipts");
  ::close(fds[1]);
  ASSERT_FALSE(failed);
  EXPECT_EQ(manager_error_code(failed.error()), "ioFailed");
  EXPECT_EQ(failed.error().message, "runtime-manager I/O failed: Broken pipe");
}

// One row of the table below. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores.
struct CodeCase {
  std::string name;
  Error error;
  std::string code;
  std::string message;
};

class ManagerErrorCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ManagerErrorCode, FollowsTheKindAndKeepsTheLowerText) {
  EXPECT_EQ(manager_error_code(GetParam().error), GetParam().code);
  EXPECT_EQ(GetParam().error.message, GetParam().message);
}

using RK = store::RegistryErrorKind;

// Wraps twice, as a real registry failure is: registry_error puts the kind's wording round the
// detail, then registry_failed adds the operation's prefix. The kind has to survive the second
// step, since the code is chosen from it.
Error registry(RK kind, std::string detail) { return registry_failed(store::registry_error(kind, detail)); }

// Registry errors do not share one code. An incompatible target, a rejected activation and a
// runtime in use each get a code callers can act on, while a missing dependency, a cycle and an
// error without a registry kind fall back to registryFailed. A rejected activation shares
// healthGateFailed with a panicked health reader.
INSTANTIATE_TEST_SUITE_P(
    ManagerMessages, ManagerErrorCode,
    ::testing::Values(
        CodeCase{"InvalidRequest", invalid_request("bad"), "invalidRequest", "bad"},
        CodeCase{"Unsupported", unsupported_runtime("no"), "unsupportedRuntime", "no"},
        CodeCase{"HealthGate", health_reader_panicked(HealthStream::stderr_stream), "healthGateFailed",
                 "runtime health stderr reader panicked"},
        CodeCase{"Verification", verification_failed(formats::bundle_zip("short")), "verificationFailed",
                 "runtime package verification failed: invalid ZIP container: short"},
        CodeCase{"Store", store_failed(Error("gone")), "storeFailed",
                 "runtime store operation failed: gone"},
        CodeCase{"RegistryTarget", registry(RK::incompatible_target, "OS a does not match b"), "incompatibleRuntime",
                 "runtime registry operation failed: runtime target is incompatible: OS a does not match b"},
        CodeCase{"RegistryRejected", registry(RK::activation_rejected, "probe"), "healthGateFailed",
                 "runtime registry operation failed: runtime activation rejected: probe"},
        CodeCase{"RegistryInUse", registry(RK::in_use, "x@1 is selected by the current registry generation"),
                 "runtimeInUse",
                 "runtime registry operation failed: runtime is still in use: x@1 is selected by the current "
                 "registry generation"},
        CodeCase{"RegistryMissing", registry(RK::missing_dependency, "c@1"), "registryFailed",
                 "runtime registry operation failed: missing runtime dependency c@1"},
        CodeCase{"RegistryCycle", registry(RK::dependency_cycle, "abc"), "registryFailed",
                 "runtime registry operation failed: runtime dependency cycle includes manifest abc"},
        CodeCase{"RegistryPlain", registry_failed(Error("plain")), "registryFailed",
                 "runtime registry operation failed: plain"},
        CodeCase{"Io", io_failed(platform::os_error(32, "Broken pipe")), "ioFailed",
                 "runtime-manager I/O failed: Broken pipe"},
        CodeCase{"Json", json_failed("bad value"), "jsonFailed", "runtime-manager JSON failed: bad value"}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::manager
