// The broker's socket server: one request per connection, answered or refused; at most four
// sessions at a time; the failures that end the server; and an orderly stop that ends the running
// manager and every session.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/client_connection.hpp"
#include "broker/protocol/frame.hpp"
#include "broker/socket_server.hpp"
#include "broker_fixture.hpp"
#include "memory_stream.hpp"
#include "platform/process/process.hpp"
#include "platform/socket/local_socket.hpp"
#include "support/process_helpers.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;
using test::BrokerFixture;

constexpr std::string_view kCancelNothing =
    R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"c1","action":{"type":"cancelOperation","targetRequestId":"nothing"}})";

std::string frame_request(std::string_view id, std::string_view action) {
  return R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":")" + std::string(id) +
         R"(","action":)" + std::string(action) + "}";
}

// A server over the fixture's broker, run on a thread of its own.
class ServerRun {
 public:
  explicit ServerRun(const BrokerFixture& fixture, std::optional<std::string> sid = std::nullopt,
                     std::string manager_pin = {}, SessionDeadlines deadlines = {})
      : socket_(dir_ / "run" / "runtime-broker.v1.sock") {
    ServerConfig config{fixture.setup(), socket_, std::move(sid), deadlines};
    if (!manager_pin.empty()) config.setup.manager_pin = manager_pin;
    auto running = std::make_shared<std::promise<void>>();
    ready_ = running->get_future();
    outcome_ = std::async(std::launch::async, [this, config = std::move(config), running]() mutable {
      return run_pipe_server(std::move(config), stop_, [running] { running->set_value(); });
    });
  }
  ~ServerRun() {
    stop_ = true;
    if (outcome_.valid()) outcome_.wait();
  }

  const fs::path& socket() const { return socket_; }
  bool running() { return ready_.wait_for(test::kPatience) == std::future_status::ready; }

  Status stop() {
    stop_ = true;
    return outcome_.get();
  }
  // The server's outcome when it ended by itself.
  Status ended() { return outcome_.get(); }

 private:
  test::TempDir dir_;
  fs::path socket_;
  std::atomic<bool> stop_{false};
  std::future<void> ready_;
  std::future<Status> outcome_;
};

// A client connection, read and written as the broker's frames.
class Client {
 public:
  explicit Client(const fs::path& socket) {
    auto fd = platform::connect_local_socket(socket);
    EXPECT_TRUE(fd) << (fd ? "" : fd.error().message);
    if (fd) connection_.emplace(std::move(*fd), never_);
  }

  void send(std::string_view body) { ASSERT_TRUE(write_broker_frame(*connection_, body, kMaxBrokerFrameBytes)); }
  // Raw bytes, such as part of a frame.
  void send_bytes(std::string_view bytes) { ASSERT_TRUE(connection_->write_all(bytes)); }

  // Whether the broker has closed the connection: it reads as ended at once.
  bool closed_by_broker() {
    if (!answered_within(std::chrono::milliseconds(0))) return false;
    char byte;
    auto got = connection_->read(std::span<char>(&byte, 1));
    return got && *got == 0;
  }

  // Every frame until the broker closes the connection.
  std::vector<std::string> replies() {
    std::vector<std::string> frames;
    while (true) {
      auto frame = read_broker_frame(*connection_, kMaxBrokerFrameBytes);
      if (!frame) return frames;
      frames.push_back(std::move(*frame));
    }
  }

  // Whether anything arrives within the wait.
  bool answered_within(std::chrono::milliseconds wait) {
    return platform::wait_for_io(connection_->fd(), 0x001 /* POLLIN */, wait).value_or(true);
  }

  void close() { connection_.reset(); }

 private:
  std::atomic<bool> never_{false};
  std::optional<ClientConnection> connection_;
};

std::vector<std::string> client_round_trip(const fs::path& socket, std::string_view body) {
  Client client(socket);
  client.send(body);
  return client.replies();
}

std::string type_of(const std::string& frame) {
  return *test::parse_json(frame).find("payload")->find("type")->if_string();
}

// How the broker's lines name a session of this test process.
std::string session_of_this_process(int number) {
  return "session " + std::to_string(number) + " of process " + std::to_string(::getpid()) + " (uid " +
         std::to_string(::geteuid()) + ")";
}

std::string session_closed(int number, std::string_view reason) {
  return "Runtime-broker " + session_of_this_process(number) + " closed: " + std::string(reason);
}

std::string session_failed(int number, std::string_view text) {
  return "Runtime-broker client failed: " + session_of_this_process(number) + ": " + std::string(text);
}

TEST(BrokerServer, ACancellationOfARunNobodyStartedIsAnsweredByteForByte) {
  BrokerFixture fixture;
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  EXPECT_EQ(client_round_trip(server.socket(), kCancelNothing),
            (std::vector<std::string>{
                R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":"c1","payload":{"format":"qorruntime-manager-message","formatVersion":1,"result":{"ok":false,"targetRequestId":"nothing"},"type":"result"}})"}));
  EXPECT_TRUE(server.stop());
}

TEST(BrokerServer, AListIsStreamedAndARefusedRequestIsNeverAnswered) {
  BrokerFixture fixture;
  fixture.volume->image_catalog = test::full_catalog();
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  const auto refused = client_round_trip(server.socket(), frame_request("i1", R"({"type":"install","Context":{}})"));
  EXPECT_TRUE(refused.empty());
  const auto listed = client_round_trip(server.socket(), frame_request("l1", R"({"type":"list"})"));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(type_of(listed.back()), "result");
  EXPECT_TRUE(server.stop());
  const auto lines = fixture.diagnostics->taken();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), session_failed(1, "runtime-broker clients cannot supply Context")),
            1)
      << testing::PrintToString(lines);
}

TEST(BrokerServer, AStopEndsASilentSessionAndTheServerReturns) {
  BrokerFixture fixture;
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  Client silent(server.socket());
  // Connections are taken in order: once a later one is answered, the silent one has its session.
  EXPECT_EQ(client_round_trip(server.socket(), kCancelNothing).size(), 1u);
  EXPECT_TRUE(server.stop());
  const auto lines = fixture.diagnostics->taken();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      session_failed(1, "runtime-broker channel failed: runtime broker is stopping")),
            lines.end())
      << testing::PrintToString(lines);
}

TEST(BrokerServer, AStopEndsTheRunningManagerAndItsClientStillHearsWhy) {
  BrokerFixture fixture;
  fixture.answer("verify", "writable", test::progress_line("verify"));
  fixture.then_run("verify", "writable", "sleep 60\n");
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  Client client(server.socket());
  client.send(frame_request("v1", R"({"type":"verify"})"));
  // The progress shows that the manager runs.
  ASSERT_TRUE(client.answered_within(std::chrono::duration_cast<std::chrono::milliseconds>(test::kPatience)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const auto replies = client.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(*test::parse_json(replies[1]).find("payload")->find("message"),
            json::Value("runtime manager returned no terminal message"));
}

TEST(BrokerServer, AFifthClientWaitsUntilASessionIsFree) {
  BrokerFixture fixture;
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(std::make_unique<Client>(server.socket()));
  Client fifth(server.socket());
  fifth.send(kCancelNothing);
  EXPECT_FALSE(fifth.answered_within(std::chrono::milliseconds(300)));
  busy.front()->close();
  EXPECT_EQ(fifth.replies().size(), 1u);
  EXPECT_TRUE(server.stop());
}

TEST(BrokerServer, TheServerEndsWithItsStartSecurityAndSocketFailures) {
  BrokerFixture fixture;
  {
    ServerRun server(fixture, std::nullopt, std::string(64, '0'));
    auto ended = server.ended();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "Runtime broker startup failed: runtime manager identity does not match the broker pin");
  }
  {
    ServerRun server(fixture, "S-1-5-32-545");
    auto ended = server.ended();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message,
              "Could not construct runtime-broker pipe security: no local user or group stands for S-1-5-32-545 "
              "(S-1-22-1-<uid> or S-1-22-2-<gid>)");
  }
  ServerRun first(fixture);
  ASSERT_TRUE(first.running());
  ServerConfig config{fixture.setup(), first.socket(), std::nullopt, {}};
  std::atomic<bool> stop{false};
  auto second = run_pipe_server(std::move(config), stop, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Could not create the runtime-broker pipe: another process serves " +
                                        first.socket().string());
  EXPECT_TRUE(first.stop());
}

TEST(BrokerServer, TheSocketFileBelongsToTheClientPrincipal) {
  BrokerFixture fixture;
  {
    ServerRun server(fixture);
    ASSERT_TRUE(server.running());
    struct stat st {};
    ASSERT_EQ(::lstat(server.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  const gid_t group = ::getegid();
  ServerRun server(fixture, "S-1-22-2-" + std::to_string(group));
  ASSERT_TRUE(server.running());
  struct stat st {};
  ASSERT_EQ(::lstat(server.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
}

// The lines the broker printed, once count of them satisfy pred or the patience runs out.
std::vector<std::string> lines_once(BrokerFixture& fixture, std::size_t count,
                                    const std::function<bool(const std::string&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (true) {
    auto lines = fixture.diagnostics->taken();
    if (static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), pred)) >= count ||
        std::chrono::steady_clock::now() > deadline) {
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(BrokerServer, SilentAndHalfSentClientsHoldTheirSessionsNoLongerThanTheirDeadlines) {
  using std::chrono::milliseconds;
  BrokerFixture fixture;
  fixture.volume->image_catalog = test::full_catalog();
  const SessionDeadlines deadlines{milliseconds(400), milliseconds(1200)};
  ServerRun server(fixture, std::nullopt, {}, deadlines);
  ASSERT_TRUE(server.running());

  // Sessions are taken in the order clients connect: the half frame's first, then three of the
  // silent ones; the fourth waits for the half frame's deadline, the list for the silent ones'.
  const std::string list = frame_request("l1", R"({"type":"list"})");
  Client half(server.socket());
  half.send_bytes(std::string("\x64\0\0\0", 4) + std::string(50, '{'));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>(server.socket()));
  Client lister(server.socket());
  const auto sent = std::chrono::steady_clock::now();
  lister.send(list);
  const auto replies = lister.replies();
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(type_of(replies.back()), "result");
  EXPECT_LT(waited, deadlines.idle + std::chrono::seconds(1));

  const auto closing = [](const std::string& line) { return line.starts_with("Runtime-broker session "); };
  const auto lines = lines_once(fixture, 5, closing);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), closing), 5) << testing::PrintToString(lines);
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has(session_closed(1, "request not complete within 400 ms of its first byte")))
      << testing::PrintToString(lines);
  for (int number = 2; number <= 5; ++number) {
    EXPECT_TRUE(has(session_closed(number, "no request within 1200 ms"))) << number << testing::PrintToString(lines);
  }
  EXPECT_TRUE(half.closed_by_broker());
  for (auto& client : silent) EXPECT_TRUE(client->closed_by_broker());
  EXPECT_TRUE(server.stop());
}

// A client of another user that holds n connections to the socket and opens a new one whenever
// the broker closes one. Each connection sends the first byte of a frame just before the idle
// deadline of a session that began at its connect, so a session it holds would last the idle
// deadline and the frame deadline together. It prints "ready" once all n are open.
constexpr std::string_view kFloodClient = R"py(
import os, selectors, socket, sys, time
path, count, uid, late = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
os.setgroups([]); os.setgid(uid); os.setuid(uid)
chosen = selectors.DefaultSelector()
def open_one():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    chosen.register(s, selectors.EVENT_READ, [time.monotonic() + late])
for _ in range(count): open_one()
print("ready", flush=True)
while True:
    now = time.monotonic()
    for key in list(chosen.get_map().values()):
        if key.data[0] is not None and now >= key.data[0]:
            try: key.fileobj.send(b"\x64")
            except OSError: pass
            key.data[0] = None
    for key, _ in chosen.select(timeout=0.02):
        try: closed = not key.fileobj.recv(4096)
        except OSError: closed = True
        if closed:
            chosen.unregister(key.fileobj)
            key.fileobj.close()
            open_one()
)py";

// A uid that is neither root nor this process's.
constexpr uid_t kFloodUid = 65534;

TEST(BrokerServer, AnotherUsersListIsAnsweredWithinOneDeadlineBehindAFloodOfConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the flooding client runs as a user of its own";
  using std::chrono::milliseconds;
  BrokerFixture fixture;
  fixture.volume->image_catalog = test::full_catalog();
  // A frame deadline as long as the idle one: a flooding session that started its frame late would
  // hold nearly two idle deadlines if it kept its frame time while another user waits.
  const SessionDeadlines deadlines{milliseconds(3000), milliseconds(3000)};
  ServerRun server(fixture, "S-1-22-1-" + std::to_string(kFloodUid), {}, deadlines);
  ASSERT_TRUE(server.running());
  // The flooding user reaches the socket through the test's folders.
  ASSERT_EQ(::chmod(server.socket().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.socket().parent_path().parent_path().c_str(), 0711), 0);

  platform::SpawnOptions options;
  options.program = test::tool("python3");
  options.args = {"-I", "-c", std::string(kFloodClient), server.socket().native(), "24", std::to_string(kFloodUid),
                  "2.7"};
  options.std_output = platform::Stdio::pipe();
  options.std_error = platform::Stdio::inherit();
  options.kill_with_parent = true;
  auto flood = platform::Process::spawn(options);
  ASSERT_TRUE(flood) << flood.error().message;
  const platform::UniqueFd ready_pipe = flood->take_stdout();
  char ready[6] = {};
  ASSERT_EQ(::read(ready_pipe.get(), ready, 5), 5);
  ASSERT_STREQ(ready, "ready");

  // Once the broker closes one of the flood's connections, it holds every session and its bound
  // of waiting ones.
  const std::string excess = "Runtime-broker session ";
  const std::string flood_client = " of process " + std::to_string(flood->pid()) + " (uid " +
                                   std::to_string(kFloodUid) + ") closed: uid " + std::to_string(kFloodUid) +
                                   " has 4 connections waiting already";
  const auto names_excess = [&](const std::string& line) {
    return line.starts_with(excess) && line.find(flood_client) != std::string::npos;
  };
  lines_once(fixture, 1, names_excess);
  const auto flood_began = std::chrono::steady_clock::now();

  Client lister(server.socket());
  const auto sent = std::chrono::steady_clock::now();
  lister.send(frame_request("l1", R"({"type":"list"})"));
  const auto replies = lister.replies();
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(type_of(replies.back()), "result");
  EXPECT_LT(waited, deadlines.idle + std::chrono::seconds(1))
      << std::chrono::duration_cast<milliseconds>(waited).count() << " ms";

  ASSERT_TRUE(flood->kill());
  ASSERT_TRUE(flood->wait());
  const auto flood_lasted = std::chrono::steady_clock::now() - flood_began;
  EXPECT_TRUE(server.stop());

  // The closed connections are named, one line a second at most, each counting the ones it stands
  // for: thousands were closed.
  const auto lines = fixture.diagnostics->taken();
  std::uint64_t closed = 0;
  std::size_t excess_lines = 0;
  for (const std::string& line : lines) {
    if (!names_excess(line)) continue;
    ++excess_lines;
    ++closed;
    const std::size_t more = line.find(" (", line.find(flood_client) + flood_client.size());
    if (more != std::string::npos) closed += std::stoull(line.substr(more + 2));
  }
  EXPECT_LE(excess_lines, static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(flood_lasted).count()) + 2)
      << testing::PrintToString(lines);
  EXPECT_GT(closed, 100u) << testing::PrintToString(lines);
}

TEST(BrokerServer, AClientWhoseSessionsKeepFailingIsNamedInABurstAndThenOnceASecond) {
  BrokerFixture fixture;
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  // One request after another that the broker refuses, each session ending at once with a line.
  constexpr std::size_t kRefused = 300;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kRefused; ++i) ASSERT_TRUE(client_round_trip(server.socket(), "x").empty());
  const auto lasted = std::chrono::steady_clock::now() - began;
  const auto written = fixture.diagnostics->taken();
  EXPECT_TRUE(server.stop());

  const std::string lead = "Runtime-broker client failed: session ";
  const auto failed = [&](const std::string& line) { return line.starts_with(lead); };
  // A burst as large as every session and waiting connection a uid may have, then one a second.
  const auto seconds = static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(lasted).count());
  EXPECT_LE(static_cast<std::size_t>(std::count_if(written.begin(), written.end(), failed)), 8 + seconds + 1)
      << testing::PrintToString(written);
  // The burst names eight sessions each on a line of its own. A session answers before it writes
  // its line, so the client's next sessions may be named first: any eight of the first sixteen.
  std::set<int> burst;
  std::size_t seen = 0;
  for (auto line = written.begin(); line != written.end() && seen < 8; ++line) {
    if (!failed(*line)) continue;
    ++seen;
    for (int number = 1; number <= 16; ++number) {
      if (*line == session_failed(number, "invalid request JSON: expected value at line 1 column 1")) burst.insert(number);
    }
  }
  EXPECT_EQ(burst.size(), 8u) << testing::PrintToString(written);
  // Every failed session is accounted for once the server has stopped: written, or counted by the
  // line written after it.
  std::uint64_t named = 0;
  for (const std::string& line : fixture.diagnostics->taken()) {
    if (!failed(line)) continue;
    ++named;
    if (line.ends_with(" more closed since the last such line)")) named += std::stoull(line.substr(line.rfind(" (") + 2));
  }
  EXPECT_EQ(named, kRefused) << testing::PrintToString(fixture.diagnostics->taken());
}

// The listening socket of the server at path, found among this process's descriptors (it is bound
// through its folder's descriptor, so its address ends with the socket's name).
int listening_socket(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().native());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_un address {};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
        std::string_view(address.sun_path).ends_with("/" + path.filename().native())) {
      return fd;
    }
  }
  return -1;
}

TEST(BrokerServer, AServerThatFailsWhileServingEndsTheManagerAndEverySessionBeforeItReturns) {
  BrokerFixture fixture;
  fixture.answer("verify", "writable", test::progress_line("verify"));
  fixture.then_run("verify", "writable", "sleep 60\n");
  ServerRun server(fixture);
  ASSERT_TRUE(server.running());
  Client first_silent(server.socket());
  Client second_silent(server.socket());
  Client verifying(server.socket());
  verifying.send(frame_request("v1", R"({"type":"verify"})"));
  ASSERT_TRUE(verifying.answered_within(std::chrono::duration_cast<std::chrono::milliseconds>(test::kPatience)));
  // Answered after the three: they all have their sessions.
  EXPECT_EQ(client_round_trip(server.socket(), kCancelNothing).size(), 1u);

  // Accepting fails from now on: the listening descriptor names a file that is no socket.
  const int listener = listening_socket(server.socket());
  ASSERT_GE(listener, 0);
  const int null_file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_file, 0);
  ASSERT_EQ(::dup3(null_file, listener, O_CLOEXEC), listener);
  ::close(null_file);
  const auto started = std::chrono::steady_clock::now();
  auto ended = server.ended();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().message.starts_with("Could not accept a runtime-broker client: ")) << ended.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));

  // Nothing of a session is left once the server has returned: every connection is closed, and
  // every session's line is written.
  EXPECT_TRUE(first_silent.closed_by_broker());
  EXPECT_TRUE(second_silent.closed_by_broker());
  const auto replies = verifying.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(*test::parse_json(replies[1]).find("payload")->find("message"),
            json::Value("runtime manager returned no terminal message"));
  const auto lines = fixture.diagnostics->taken();
  for (int number = 1; number <= 2; ++number) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         session_failed(number, "runtime-broker channel failed: runtime broker is stopping")),
              1)
        << number << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace qor::broker
