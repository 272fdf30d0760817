/*
 * Starts real child processes, mostly short shell scripts, and checks what they print, how they
 * end and which arguments and descriptors reach them. The usual path is to fill a SpawnOptions,
 * turn the wanted streams into pipes, spawn, take the parent's pipe ends from the Process, read
 * them, and only then wait for the status. Reading comes before waiting because a child blocked on
 * a full pipe does not exit. Later tests drive the background reader and the line reader directly
 * over pipes and files, and search a PATH held in an Environment object.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/process/process_io.hpp"
#include "platform/process/process_lines.hpp"
#include "support/captured_output.hpp"
#include "support/process_helpers.hpp"
#include "support/shell_script.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

using test::capture_output;
using test::CaptureLimits;
using test::shell_script;
using test::tool;

CaptureLimits limits(std::size_t output, std::size_t error, Overflow overflow = Overflow::drain) {
  CaptureLimits l;
  l.output = output;
  l.error = error;
  l.overflow = overflow;
  return l;
}

// Takes the options by value, so the caller's streams stay as they were. Failures are recorded
// with EXPECT, since a fatal ASSERT cannot be used in a function that returns a value; the caller
// then compares against empty output and goes on.
CapturedOutput run_captured(SpawnOptions o, CaptureLimits limits = {}) {
  o.std_output = Stdio::pipe();
  o.std_error = Stdio::pipe();
  auto p = Process::spawn(o);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // successful spawn.
  EXPECT_TRUE(p) << p.error().message;
  if (!p) return {};
  auto out = capture_output(p->take_stdout(), p->take_stderr(), limits);
  EXPECT_TRUE(out) << out.error().message;
  // A failed wait and a passed deadline both fold into an empty optional here, and either one
  // fails the check.
  EXPECT_TRUE(p->wait_for(test::kPatience).value_or(std::nullopt));
  return out ? *out : CapturedOutput{};
}

TEST(Process, RunsTheProgramWithExactlyItsArgumentsEnvironmentAndFolder) {
  test::TempDir dir;
  SpawnOptions env_only;
  env_only.program = tool("env");
  env_only.environment.set("FOO", "bar baz");
  // env prints every variable it received, so equality also shows that nothing of the test's own
  // environment was passed on.
  EXPECT_EQ(run_captured(env_only).output.bytes, "FOO=bar baz\n");

  // No shell between us and the program: metacharacters arrive as plain bytes.
  auto o = shell_script("printf '%s|%s|%s' \"$#\" \"$1\" \"$(pwd -P)\"", {"a b;$(echo x)`y`*"});
  o.working_folder = dir.path();
  // The leading 1 is the argument count: spaces and semicolons did not split the argument. pwd -P
  // prints the path with links resolved, hence the canonical form of the temporary folder.
  EXPECT_EQ(run_captured(o).output.bytes,
            "1|a b;$(echo x)`y`*|" + std::filesystem::canonical(dir.path()).string());
}

TEST(Process, StartFailuresAreErrorsWithTheSystemText) {
  test::TempDir dir;
  // The content is a valid script start, so the missing execute bits are the one reason it cannot
  // run.
  const auto plain = dir.write("plain", "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* name;
    // Puts this case's single fault into options that would otherwise start a working script.
    std::function<void(SpawnOptions&)> change;
    int code;
    std::string message;
  };
  // The NUL case gives the length 3 explicitly, because a string built from the bare literal would
  // end after its first letter.
  const Case cases[] = {
      {"missing", [&](SpawnOptions& o) { o.program = dir / "nope"; }, ENOENT, "No such file or directory"},
      {"not executable", [&](SpawnOptions& o) { o.program = plain; }, EACCES, "Permission denied"},
      {"a folder", [&](SpawnOptions& o) { o.program = dir.path(); }, EACCES, "Permission denied"},
      {"relative", [](SpawnOptions& o) { o.program = "sh"; }, EINVAL, "the program path is not absolute: sh"},
      {"bad folder", [&](SpawnOptions& o) { o.working_folder = dir / "gone"; }, ENOENT,
       "cannot enter the working folder: No such file or directory"},
      {"NUL argument", [](SpawnOptions& o) { o.args.push_back(std::string("a\0b", 3)); }, EINVAL,
       "an argument contains a NUL byte"},
      {"bad environment", [](SpawnOptions& o) { o.environment.set("", "x"); }, EINVAL,
       "an environment entry is not NAME=value: =x"},
      {"closed stream", [](SpawnOptions& o) { o.std_output = Stdio::file(987654); }, EBADF,
       "a standard stream is not an open descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's fault does not carry over into the next.
    auto o = shell_script("exit 0");
    c.change(o);
    auto p = Process::spawn(o);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code);
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST(Process, FeedsInputAndReadsBothStreamsAtOnce) {
  // Both outputs are far larger than a pipe buffer and written at the same time: reading one
  // stream after the other would stall the child.
  auto o = shell_script("head -c 700000 /dev/zero >&2 & cat; wait");
  o.std_input = Stdio::pipe();
  o.std_output = Stdio::pipe();
  o.std_error = Stdio::pipe();
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message;
  std::string input(1 << 20, '\0');
  // The pattern repeats every 26 bytes, which does not divide a power of two, so a lost or swapped
  // block shows up: byte 65536 is 'q' (65536 mod 26 is 16), not 'a' again.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Status written;
  // Writing 1 MiB would block once the pipes are full, so it needs its own thread while this one
  // reads. The lambda owns the child's stdin, which is closed along with it; that end of input is
  // what lets cat finish and the capture end.
  std::thread writer([&, fd = p->take_stdin()] { written = write_all(fd.get(), input); });
  auto out = capture_output(p->take_stdout(), p->take_stderr(), limits(2 << 20, 2 << 20));
  // Must come before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread terminates the program. The join also makes it valid to read the written status here.
  writer.join();
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output.bytes, input);
  EXPECT_EQ(out->error.bytes, std::string(700000, '\0'));
  EXPECT_FALSE(out->output.truncated || out->error.truncated);
  // The fallback of -1 differs from a normal exit, so a failed wait cannot pass as success.
  EXPECT_EQ(p->wait().value_or(ExitStatus{-1}), ExitStatus{});
}

TEST(Process, OutputOverItsLimitIsCutAndReported) {
  struct Case {
    const char* script;
    CaptureLimits limits;
    std::size_t out_size, err_size;
    bool out_truncated, err_truncated;
    // Exit code first, then the signal that ended the child; {} is a normal exit with code 0.
    ExitStatus status;
  };
  // Truncated means that more came than the limit allows, not that the limit was reached: 65536
  // bytes under a limit of 65536 are whole, while 65537 are cut to 65536 and reported.
  const Case cases[] = {
      // Drained: the child finishes normally.
      {"head -c 100000 /dev/zero", limits(1000, 10), 1000, 0, true, false, {}},
      {"head -c 1000 /dev/zero", limits(1000, 10), 1000, 0, false, false, {}},
      {"head -c 65537 /dev/zero >&2", limits(10, 65536), 0, 65536, false, true, {}},
      {"head -c 65536 /dev/zero >&2", limits(10, 65536), 0, 65536, false, false, {}},
      // Stopped: our end closes, and the endless writer dies of SIGPIPE (restored in the child
      // although we ignore it).
      {"exec yes", limits(1000, 10, Overflow::stop), 1000, 0, true, false, {0, SIGPIPE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = shell_script(c.script);
    o.std_output = Stdio::pipe();
    o.std_error = Stdio::pipe();
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message;
    auto out = capture_output(p->take_stdout(), p->take_stderr(), c.limits);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->output.bytes.size(), c.out_size);
    EXPECT_EQ(out->error.bytes.size(), c.err_size);
    EXPECT_EQ(out->output.truncated, c.out_truncated);
    EXPECT_EQ(out->error.truncated, c.err_truncated);
    auto status = p->wait_for(test::kPatience);
    // The first test is for a failed wait, the second for a child still running; the double
    // dereference below needs both to hold.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, c.status);
  }
}

TEST(Process, BackgroundReaderReadsOneByteMoreThanItsLimitAtMost) {
  auto o = shell_script("exec yes");
  o.std_output = Stdio::pipe();
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message;
  // yes never stops writing, so the join below can return only because the reader stops by itself
  // at the limit.
  auto reader = BackgroundReader::start(p->take_stdout(), 65536, Overflow::stop);
  ASSERT_TRUE(reader) << reader.error().message;
  auto got = reader->join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->bytes.size(), 65536u);
  EXPECT_EQ(got->bytes.substr(0, 4), "y\ny\n");
  // This wait has no deadline: it relies on the read end having been closed, which makes the next
  // write of yes end it by SIGPIPE.
  EXPECT_EQ(p->wait().value_or(ExitStatus{}), (ExitStatus{0, SIGPIPE}));
}

TEST(Process, BackgroundReaderJoinGivesUpAtItsBoundAndFinishesOnceTheStreamEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  auto reader = BackgroundReader::start(UniqueFd(fds[0]), 4, Overflow::drain, 2);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE(write_all(write_end.get(), "abcdefgh"));
  // Eight bytes are more than the limit of 4, but a draining reader goes on to the end of the
  // stream. The write end is still open, so the join gives up after 50 ms and reports the reader
  // as running.
  auto early = reader->join_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(early.ending, BackgroundReader::Ending::running);
  // Closing the write end ends the stream. A join that gave up leaves the reader usable, so the
  // same one is joined again below.
  write_end.reset();
  auto joined = reader->join_until(std::chrono::steady_clock::now() + test::kPatience);
  ASSERT_EQ(joined.ending, BackgroundReader::Ending::finished);
  ASSERT_TRUE(joined.result) << joined.result.error().message;
  EXPECT_EQ(joined.result->bytes, "abcd");
  EXPECT_TRUE(joined.result->truncated);
}

TEST(Process, WaitsWithADeadlineAndKills) {
  // exec turns the shell into sleep, so the kill below hits the sleeper itself and leaves no
  // orphan behind.
  auto p = Process::spawn(shell_script("exec sleep 60"));
  ASSERT_TRUE(p) << p.error().message;
  auto early = p->wait_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(early);
  // A passed deadline is no error: the result is good and the optional inside it is empty.
  EXPECT_FALSE(*early);
  ASSERT_TRUE(p->kill());
  EXPECT_EQ(p->wait().value_or(ExitStatus{}), (ExitStatus{0, SIGKILL}));
  // Ended (not yet reaped): killing again is harmless and the status stays.
  EXPECT_TRUE(p->kill());
  EXPECT_EQ(p->try_wait().value_or(std::nullopt), (ExitStatus{0, SIGKILL}));

  auto three = Process::spawn(shell_script("exit 3"));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->wait().value_or(ExitStatus{}), ExitStatus{3});
}

TEST(Process, WritingToAChildThatStoppedReadingFailsWithoutASignal) {
  auto o = shell_script("exit 0");
  o.std_input = Stdio::pipe();
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message;
  auto input = p->take_stdin();
  // The child must be gone before the write. While its read end is open, five bytes would simply
  // fit into the pipe and the write would succeed.
  ASSERT_TRUE(p->wait());
  auto written = write_all(input.get(), "hello");
  ASSERT_FALSE(written);
  // Getting EPIPE back as an error means that SIGPIPE did not end the test program.
  EXPECT_EQ(written.error().code, EPIPE);
}

TEST(Process, ChildGetsOnlyItsThreeStreams) {
  test::TempDir dir;
  // A descriptor without O_CLOEXEC, as a careless library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const int log = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  // ls lists its own descriptors: the three streams and the folder it reads (3).
  auto o = shell_script("ls /proc/self/fd; echo err >&2");
  // Both streams share one open file and therefore one write position, so "err" lands after the
  // listing instead of over it.
  o.std_output = Stdio::file(log);
  o.std_error = Stdio::file(log);
  // The leaky descriptor has to be open during the spawn for the test to mean anything. Both are
  // closed before the assertion, so a failed spawn does not leave them to later tests.
  auto p = Process::spawn(o);
  ::close(leaky);
  ::close(log);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(test::read_file(dir / "log"), "0\n1\n2\n3\nerr\n");
}

TEST(Process, RunsTheOpenFileItWasGivenWhateverThePathNamesNow) {
  test::TempDir dir;
  const auto script = dir.write("prog", "#!/bin/sh\necho first \"$0\"\n");
  ::chmod(script.c_str(), 0755);
  UniqueFd opened(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  const auto replacement = dir.write("other", "#!/bin/sh\necho second\n");
  ::chmod(replacement.c_str(), 0755);
  // The path now names the second script, while the descriptor opened above still refers to the
  // first.
  std::filesystem::rename(replacement, script);

  // A script: its interpreter reads it through the descriptor, which stays open for that.
  SpawnOptions o;
  o.program = script;
  o.program_fd = opened.get();
  // Only the fixed word is compared, since $0 is whatever path the interpreter was given. Starting
  // by path would have printed "second".
  EXPECT_EQ(run_captured(o).output.bytes.substr(0, 6), "first ");

  // A program: runs from the descriptor, which it never sees among its own.
  UniqueFd ls(::open(tool("ls").c_str(), O_RDONLY | O_CLOEXEC));
  SpawnOptions listing;
  // Nothing exists at this path, so the start can succeed only through the descriptor.
  listing.program = "/nonexistent/ls";
  listing.program_fd = ls.get();
  listing.args = {"/proc/self/fd"};
  EXPECT_EQ(run_captured(listing).output.bytes, "0\n1\n2\n3\n");
}

TEST(Process, DroppedRunningChildIsReapedInTheBackground) {
  pid_t pid;
  {
    auto p = Process::spawn(shell_script("sleep 0.2"));
    ASSERT_TRUE(p) << p.error().message;
    pid = p->pid();
  }
  // Polls, because the child can be reaped only after its sleep ends, some time after its Process
  // object went out of scope.
  EXPECT_TRUE(test::eventually([&] { return test::is_reaped(pid); }));
}

TEST(Environment, SetReplacesInPlaceAndRemoveTakesEveryCopy) {
  Environment env;
  env.set("A", "1");
  env.set("B", "2");
  env.set("A", "3");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"A=3", "B=2"}));
  EXPECT_EQ(env.get("A"), "3");
  // The whole name must match: the entry A=3 does not answer for AB.
  EXPECT_EQ(env.get("AB"), std::nullopt);
  env.remove("A");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"B=2"}));
}

TEST(FindProgramOnPath, TakesTheFirstExecutableFileOfAnAbsoluteEntry) {
  test::TempDir dir;
  for (const char* d : {"a", "b", "c"}) std::filesystem::create_directories(dir / d);
  ::chmod(dir.write("a/tool", "").c_str(), 0644);             // not executable
  // Folders usually carry execute bits too, so a check of permissions alone would accept this one.
  std::filesystem::create_directories(dir / "b/tool");        // a folder
  ::chmod(dir.write("c/tool", "").c_str(), 0755);
  Environment env;
  // The search passes five entries before c: two empty ones, a relative one, a with its 0644 file,
  // and b with its folder.
  env.set("PATH", "::relative:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" +
                      (dir / "c").string());
  auto found = find_program_on_path("tool", env);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, dir / "c/tool");

  env.set("PATH", (dir / "a").string());
  auto missing = find_program_on_path("tool", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tool was not found on PATH");
  EXPECT_FALSE(find_program_on_path("../tool", env));
}

TEST(LineReader, SplitsLinesAndBoundsTheirLength) {
  using End = LineReader::End;
  struct Case {
    std::string input;
    // With a bound of 5, "abcd" plus LF just fits and is a whole line. "abcde" fills the bound
    // with no LF seen, so those five bytes come back as too_long, whether an LF follows or not.
    std::vector<std::pair<std::string, End>> lines;  // then the end of the stream
  };
  // Bound 5 bytes, LF included; reads of 3 bytes so lines straddle reads.
  const Case cases[] = {
      {"", {}},
      {"\n", {{"\n", End::lf}}},
      {"ab\ncd\r\n", {{"ab\n", End::lf}, {"cd\r\n", End::lf}}},
      {"abcd\nx\n", {{"abcd\n", End::lf}, {"x\n", End::lf}}},
      {"abcde\n", {{"abcde", End::too_long}}},
      {"abcdefgh", {{"abcde", End::too_long}}},
      {"ab\ncd", {{"ab\n", End::lf}, {"cd", End::unterminated}}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto file = dir.write("in", c.input);
    LineReader reader(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), 3);
    for (const auto& [bytes, end] : c.lines) {
      auto line = reader.next(5);
      ASSERT_TRUE(line && *line);
      EXPECT_EQ((*line)->bytes, bytes);
      EXPECT_EQ((*line)->end, end);
    }
    // After too_long the rest of the line is not read here, so the end of the stream is checked
    // for the other cases alone. The empty() test comes first because back() needs an element.
    if (c.lines.empty() || c.lines.back().second != End::too_long) {
      auto last = reader.next(5);
      ASSERT_TRUE(last);
      EXPECT_FALSE(*last);
    }
  }
}

TEST(LineReader, GivesUpAtItsDeadlineButNotOnAStreamThatEnds) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd write_end(ends[1]);
  ASSERT_TRUE(write_all(write_end.get(), "ready\npartial"));
  // Braces are needed: with parentheses this would declare a function that takes a parameter named
  // ends.
  LineReader reader{UniqueFd(ends[0])};
  // The deadline is one fixed moment that holds for both reads below, not a fresh allowance for
  // each.
  reader.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  auto first = reader.next(64);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bytes, "ready\n");
  // The writer keeps the pipe open without finishing the line.
  const auto before = std::chrono::steady_clock::now();
  auto stalled = reader.next(64);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, ETIMEDOUT);
  EXPECT_TRUE(reader.timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  int more[2];
  ASSERT_EQ(::pipe2(more, O_CLOEXEC), 0);
  ASSERT_TRUE(write_all(more[1], "last"));
  ::close(more[1]);
  LineReader ended{UniqueFd(more[0])};
  // Far away on purpose: the closed write end, not the clock, has to end this read, and the bytes
  // without an LF are still delivered.
  ended.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto last = ended.next(64);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->end, LineReader::End::unterminated);
  EXPECT_FALSE(ended.timed_out());
}

}  // namespace
}  // namespace qor::platform
