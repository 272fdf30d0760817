// The runtime manager beside the application: its checks before it is hashed, the build digest,
// the set-once location, and the reader of the messages the broker relays.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/runtimes/manager_location.hpp"
#include "app/runtimes/manager_message.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;

// Checks the three steps that come before a manager's answer is used: the file is verified, its
// location is fixed, and its messages are read. The tests write this small script as the manager
// and take its digest as the expected build, so a refusal has to come from the file's kind, size,
// content or place. The message reader is tested apart from the file, on JSON text that has
// already been parsed.
const std::string kProgram = "#!/bin/sh\nexit 0\n";
// Has to stay below kProgram: both are initialised at run time in the order they are written, and
// the digest reads the program's bytes.
const std::string kDigest = digest_to_hex(sha256_bytes(kProgram));

// Builds the path that the location is expected to append to the folder it is given.
fs::path manager_in(const test::TempDir& tmp, std::string_view folder) {
  return tmp / (std::string(folder) + "/runtime-manager/qorruntime-manager");
}

// A file of exactly size bytes without writing them (a hole).
void sized_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  // The file is created or cut to nothing first, so its length comes from the ftruncate below
  // alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(RuntimeManager, OnlyAPlainFileOfTheShippedBuildIsAccepted) {
  test::TempDir tmp;
  const fs::path good = tmp.write("good/runtime-manager/qorruntime-manager", kProgram);
  EXPECT_TRUE(verify_runtime_manager(good, kDigest));
  EXPECT_EQ(verify_runtime_manager(good, std::string(64, '0')).error().message, kManagerHashMismatch);
  EXPECT_EQ(verify_runtime_manager(tmp / "absent", kDigest).error().message, kManagerMissing);

  sized_file(tmp / "empty", 0);
  // One byte above 16777216, which is 16 * 1024 * 1024 and the largest size accepted.
  sized_file(tmp / "huge", 16777217);
  sized_file(tmp / "largest", 16777216);
  // The link leads to the good program, whose digest would match, so the refusal comes from the
  // link itself.
  fs::create_symlink(good, tmp / "link");
  fs::create_directories(tmp / "folder");
  // Opening a FIFO to read normally waits for a writer. With none here, a check that simply opened
  // and hashed the file would hang instead of refusing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const char* name : {"empty", "huge", "link", "folder", "fifo"}) {
    EXPECT_EQ(verify_runtime_manager(tmp / name, kDigest).error().message, kManagerRedirected) << name;
  }
  // The largest size passes the checks and fails only on its digest.
  EXPECT_EQ(verify_runtime_manager(tmp / "largest", kDigest).error().message, kManagerHashMismatch);
}

TEST(RuntimeManager, TheLocationIsSetOnceAndLaterResolutionsMustNameIt) {
  test::TempDir tmp;
  tmp.write("first/runtime-manager/qorruntime-manager", kProgram);
  tmp.write("second/runtime-manager/qorruntime-manager", kProgram);
  RuntimeManagerLocation location(kDigest);
  EXPECT_FALSE(location.location());
  // A failed attempt must not fix the location, or the valid folder tried next would be refused.
  EXPECT_EQ(location.resolve_runtime_manager_path(tmp / "missing").error().message, kManagerMissing);
  EXPECT_FALSE(location.location());
  ASSERT_TRUE(location.resolve_runtime_manager_path(tmp / "first"));
  EXPECT_EQ(*location.location(), manager_in(tmp, "first"));
  // The second manager has the same bytes and the right digest, so it is refused for its place
  // alone, and the first location is kept.
  EXPECT_EQ(location.resolve_runtime_manager_path(tmp / "second").error().message,
            "The runtime manager was already configured from another location.");
  // Resolving the same folder again is allowed, so callers may repeat the step.
  EXPECT_TRUE(location.resolve_runtime_manager_path(tmp / "first"));
  EXPECT_EQ(*location.location(), manager_in(tmp, "first"));
}

TEST(RuntimeManager, MessagesAreReadStrictly) {
  // The two members shared by most cases; a case adds the braces and the rest. The two version
  // cases spell out their text because they change or drop one of these members.
  const std::string head = R"("format":"qorruntime-manager-message","formatVersion":1,)";
  struct Case {
    std::string text;
    std::string expected;  // "progress", "result", "error", or the refusal
  };
  const Case cases[] = {
      {"{" + head + R"("type":"progress","operation":"list","phase":"catalog","message":"Listing"})", "progress"},
      {"{" + head + R"("type":"result","result":null})", "result"},
      {"{" + head + R"("type":"error","code":"ioFailed","message":"Disk"})", "error"},
      {"{" + head + R"("type":"result","result":1,"extra":2})", "The runtime manager message contains unexpected fields."},
      {"{" + head + R"("type":"error","code":"ioFailed"})", "The runtime manager message contains unexpected fields."},
      {R"({"format":"qorruntime-manager-message","formatVersion":2,"type":"result","result":1})",
       "The runtime manager protocol version is incompatible."},
      {R"({"formatVersion":1,"type":"result","result":1})", "The runtime manager protocol version is incompatible."},
      {"[]", "The runtime manager message is not an object."},
      {"{" + head + R"("type":"progress","operation":"list","phase":"","message":"x"})",
       "The runtime manager phase field is invalid."},
      {"{" + head + R"("type":7,"result":1})", "The runtime manager type field is invalid."},
      {"{" + head + R"("type":"done","result":1})", "The runtime manager returned an unknown message type."},
      {"{" + head + R"("type":"error","code":"a\u0000b","message":"x"})", "The runtime manager code field is invalid."},
      {"{" + head + R"("type":"error","code":"c","message":")" + std::string(4097, 'm') + "\"}",
       "The runtime manager message field is invalid."},
  };
  for (const Case& c : cases) {
    // The text has to be valid JSON, so that the refusals come from read_manager_message and not
    // from the parser.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto message = read_manager_message(std::move(*value));
    std::string got;
    // Turns the outcome into one word or the refusal text, so that accepted and refused messages
    // fit the same table. The last branch takes whatever is neither progress nor result as the
    // error message.
    if (!message) {
      got = message.error().message;
    } else if (std::holds_alternative<ManagerProgress>(*message)) {
      got = "progress";
    } else if (std::holds_alternative<ManagerOutcome>(*message)) {
      got = "result";
    } else {
      got = "error";
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qor::app::runtimes
