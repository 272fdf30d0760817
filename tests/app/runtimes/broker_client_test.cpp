// The broker client against a stand-in broker on a temporary socket: request ids and bytes, the
// message loop and its limits, the refusals of what a broker sends, the server check, and cancels
// on a second connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/runtimes/broker_client.hpp"
#include "core/json_writer.hpp"
#include "fake_broker.hpp"
#include "support/temp_dir.hpp"

#include "support/error_text.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A std::string, so that tests can append the rest of a sentence with +. The lead marks failures
// of the exchange with the broker; refusals made by the operation slot, such as a second operation
// while one is active, come without it.
const std::string kLead(kBrokerUnavailableLead);

json::Value action(std::string_view text) { return test::parse_json(text); }

// A client, its operation slot and a stand-in broker on a temporary socket.
struct ClientRig {
  // The members depend on their order: socket is built from tmp, and client from socket,
  // operations and counter. The slot and the counter are shared with the client, so a test can
  // watch the progress and flags the client sets.
  test::TempDir tmp;
  fs::path socket = tmp / "run/runtime-broker.v1.sock";
  std::shared_ptr<RuntimeOperations> operations = std::make_shared<RuntimeOperations>();
  std::shared_ptr<RuntimeRequestCounter> counter = std::make_shared<RuntimeRequestCounter>();
  RuntimeBrokerClient client{endpoint(socket), operations, counter};

  // Static, so it can be used while the rig's members are still being initialised and by the test
  // that needs a client with a different policy. The server check expects the process's own user,
  // which is who runs the fake broker.
  static BrokerEndpoint endpoint(const fs::path& socket) {
    BrokerEndpoint out;
    out.socket = socket;
    out.policy.client_uid = ::geteuid();
    // Short, so that the test without a broker ends soon, yet long enough for another test to
    // cancel in the middle of the retries.
    out.connect_window = 300ms;
    return out;
  }

  // A refused start fails the test and gives null, so the empty result is not read. Callers
  // dereference the pointer directly and so depend on the slot being free.
  std::shared_ptr<RuntimeOperation> begin(std::string_view id, std::string_view operation) {
    auto record = operations->begin_runtime_operation(id, operation, false);
    EXPECT_TRUE(record);
    return record ? *record : nullptr;
  }
  // Request ids contain the process id, so the expected bytes have to be put together at run time.
  std::string pid() const { return std::to_string(::getpid()); }
};


TEST(BrokerClient, TheFirstRequestIsDesktopPidOneAndItsBytesAreTheEnvelopeThenTheSortedAction) {
  ClientRig rig;
  test::FakeBroker broker(rig.socket);
  broker.then([](test::BrokerPeer& peer) {
    peer.progress("verify", "verify", "Checking /var/lib/aiqorvane/runtimes");
    peer.result(R"({"ok":true})");
  });
  auto record = rig.begin("op", "verify");
  // The action is given with type first and must be sent with deploymentPath first. The comparison
  // below covers the whole request, so a change in member order or spacing fails it.
  auto result = rig.client.execute_runtime_request(*record, action(R"({"type":"verify","deploymentPath":"/d"})"));
  EXPECT_EQ(test::answer_text(result), R"(ok: {"ok":true})");
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_EQ(broker.requests()[0], R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"desktop-)" +
                                      rig.pid() + R"(-1","action":{"deploymentPath":"/d","type":"verify"}})");
  // lock() returns a guard that holds the progress until the end of the test, so the three values
  // are read from one state. The broker's detail named a folder; the record must show a general
  // sentence in its place.
  auto progress = record->progress.lock();
  EXPECT_EQ((*progress)->phase, "Verify");
  EXPECT_EQ((*progress)->percent, 25);
  EXPECT_EQ((*progress)->detail, "Working with verified managed runtime files.");
  // The exchange has ended: no request is in flight.
  EXPECT_FALSE(**record->broker_request_id.lock());
}

TEST(BrokerClient, TwoHundredFiftyFiveProgressMessagesPassAndTheNextOneEndsTheRequest) {
  // With 255 progress messages the terminal result is the 256th message and is still read. With
  // 256 the allowance is used up by progress alone, and the request ends although a result would
  // follow.
  for (int count : {255, 256}) {
    ClientRig rig;
    test::FakeBroker broker(rig.socket);
    broker.then([count](test::BrokerPeer& peer) {
      for (int i = 0; i < count; ++i) peer.progress("list", "catalog");
      peer.result("[]");
    });
    auto record = rig.begin("op", "list");
    auto result = rig.client.execute_runtime_request(*record, action(R"({"type":"list"})"));
    if (count == 255) {
      EXPECT_EQ(test::answer_text(result), "ok: []");
    } else {
      EXPECT_EQ(test::answer_text(result), kLead + "The Runtime Broker emitted too many protocol messages.");
    }
  }
}

TEST(BrokerClient, WhatTheBrokerSendsIsCheckedBeforeItIsBelieved) {
  struct Case {
    std::string name;
    std::string operation;
    std::function<void(test::BrokerPeer&)> answer;
    std::string expected;
  };
  // The rows go from the outside in: frame length, envelope members and version, request id,
  // payload type, the manager's message, and last the operation named in progress. Each answer is
  // valid up to the layer it tests, so that an earlier check does not hide the later one.
  const Case cases[] = {
      {"zero length", "list", [](test::BrokerPeer& p) { p.send_length(0); },
       "Could not read the Runtime Broker response: runtime-broker frame length is invalid"},
      {"oversized length", "list", [](test::BrokerPeer& p) { p.send_length(1048577); },
       "Could not read the Runtime Broker response: runtime-broker frame length is invalid"},
      {"no reply", "list", [](test::BrokerPeer&) {},
       "Could not read the Runtime Broker response: failed to fill whole buffer"},
      {"extra member", "list",
       [](test::BrokerPeer& p) {
         // Carries the id of the request being answered, so that the extra member is the one thing
         // wrong with the envelope.
         p.send_frame(R"({"format":"qor-runtime-broker-message","formatVersion":1,"requestId":")" + p.request_id() +
                      R"(","payload":{},"extra":1})");
       },
       "The Runtime Broker response is invalid: invalid broker message JSON: unknown field `extra`"},
      {"version 2", "list",
       [](test::BrokerPeer& p) {
         p.send_frame(R"({"format":"qor-runtime-broker-message","formatVersion":2,"requestId":")" + p.request_id() +
                      R"(","payload":{}})");
       },
       "The Runtime Broker response is invalid: unsupported runtime-broker message format or version"},
      {"long request id", "list", [](test::BrokerPeer& p) { p.send_payload("{}", std::string(65, 'a')); },
       "The Runtime Broker response is invalid: runtime-broker request ID is invalid"},
      {"array payload", "list", [](test::BrokerPeer& p) { p.send_payload("[]"); },
       "The Runtime Broker response is invalid: runtime-broker message payload must be an object"},
      {"another request", "list", [](test::BrokerPeer& p) { p.send_payload("{}", "desktop-1-99"); },
       "The Runtime Broker response did not match this request."},
      {"not a manager message", "list", [](test::BrokerPeer& p) { p.send_payload("{}"); },
       "The runtime manager protocol version is incompatible."},
      {"terminal error", "uninstall", [](test::BrokerPeer& p) { p.error("runtimeInUse", "The runtime is in use."); },
       "The runtime is in use. (runtimeInUse)"},
      {"progress of another operation", "list", [](test::BrokerPeer& p) { p.progress("verify", "verify"); },
       "The Runtime Broker progress operation did not match."},
      {"baseline progress under the action's name", "installBundledBaseline",
       [](test::BrokerPeer& p) { p.progress("installBundledBaseline", "verify"); },
       "The Runtime Broker progress operation did not match."},
      {"baseline progress under the manager's name", "installBundledBaseline",
       [](test::BrokerPeer& p) {
         // Progress for this action is matched against installBaselineBundle, the manager's name
         // for it, and not against the action's own type. The row before sends the action's name
         // and is refused. A result must follow here, because progress does not end the exchange.
         p.progress("installBaselineBundle", "verify");
         p.result("{}");
       },
       "ok: {}"},
  };
  for (const Case& c : cases) {
    // A new rig for each row: the record is never finished, so a shared slot would refuse the next
    // begin as already active.
    ClientRig rig;
    test::FakeBroker broker(rig.socket);
    broker.then(c.answer);
    auto record = rig.begin("op", c.operation);
    auto result = rig.client.execute_runtime_request(*record, action(R"({"type":")" + c.operation + R"("})"));
    const std::string text = test::answer_text(result);
    // Rows starting with "ok: " expect success and are compared in full. The others are compared
    // as a prefix after the lead, which leaves room for detail added at the end.
    if (c.expected.starts_with("ok: ")) {
      EXPECT_EQ(text, c.expected) << c.name;
    } else {
      EXPECT_TRUE(text.starts_with(kLead + c.expected)) << c.name << ": " << text;
    }
  }
}

TEST(BrokerClient, ARequestOfExactlyTheFrameLimitIsSentAndOneByteMoreNeverConnects) {
  ClientRig rig;
  test::FakeBroker broker(rig.socket);
  // The broker answers with the size of the request it received, so the result itself shows how
  // many bytes arrived.
  broker.then([](test::BrokerPeer& peer) { peer.result(std::to_string(peer.request().size())); });
  auto record = rig.begin("op", "verify");
  // The whole request with an empty path, so its size is the cost of everything except the path.
  // It must match what the client sends, including the counter's first value, 1.
  const std::string envelope =
      R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"desktop-)" + rig.pid() +
      R"(-1","action":{"deploymentPath":"","type":"verify"}})";
  // Fills the rest of the frame. If the envelope took 150 bytes, the path would take 1,048,426 and
  // the request would come to exactly 1,048,576.
  const std::string path(broker::kMaxBrokerFrameBytes - envelope.size(), 'p');
  auto fitting = rig.client.execute_runtime_request(
      *record, action(R"({"type":"verify","deploymentPath":")" + path + R"("})"));
  EXPECT_EQ(test::answer_text(fitting), "ok: 1048576");
  auto over = rig.client.execute_runtime_request(
      *record, action(R"({"type":"verify","deploymentPath":")" + path + R"(pp"})"));
  EXPECT_EQ(test::answer_text(over), kLead + "The Runtime Broker request exceeded its private protocol limit.");
  // Still one request: the oversized one was refused by the client and did not reach the broker.
  EXPECT_EQ(broker.requests().size(), 1u);
}

TEST(BrokerClient, WithoutABrokerTheConnectionIsRetriedUntilItsWindowOrACancel) {
  ClientRig rig;
  auto record = rig.begin("op", "list");
  const auto started = std::chrono::steady_clock::now();
  auto result = rig.client.execute_runtime_request(*record, action(R"({"type":"list"})"));
  // Proves the client kept trying for the whole window instead of giving up at the first refused
  // connection. There is no upper bound, since a busy machine may add any delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(test::answer_text(result).starts_with(kLead + "Could not connect to the Runtime Broker: ")) << test::answer_text(result);

  // Runs on a second thread, because the call blocks while it retries and the flag has to be set
  // during that time.
  auto cancelled = std::async(std::launch::async, [&] {
    return rig.client.execute_runtime_request(*record, action(R"({"type":"list"})"));
  });
  // 60 ms falls well inside the 300 ms window. If the flag came after the window, the result would
  // be the connection error and not the cancellation.
  std::this_thread::sleep_for(60ms);
  record->cancel_requested = true;
  // get() also waits for the other thread to finish, so the next request on this record does not
  // overlap with it.
  EXPECT_EQ(test::answer_text(cancelled.get()), kLead + "Runtime operation was cancelled.");
  // A cancelled operation sends nothing more.
  EXPECT_EQ(test::answer_text(rig.client.execute_runtime_request(*record, action(R"({"type":"list"})"))),
            kLead + "Runtime operation was cancelled.");
}

TEST(BrokerClient, ACancelDuringABlockedReadGoesOutOnASecondConnection) {
  ClientRig rig;
  test::FakeBroker broker(rig.socket);
  // Ties the two connections together: the first handler waits on this promise and the second
  // fulfils it, so the operation cannot end before its cancel has arrived. The future is shared so
  // that the handler can hold a copy of it.
  std::promise<void> cancel_arrived;
  auto arrived = cancel_arrived.get_future().share();
  broker.then([arrived](test::BrokerPeer& peer) {
    peer.progress("install", "extract");
    arrived.wait();
    peer.error("invalidRequest", "The runtime operation was cancelled.");
  });
  auto record = rig.operations->begin_runtime_operation("op", "install", true);
  ASSERT_TRUE(record);
  auto running = std::async(std::launch::async, [&] {
    return rig.client.execute_runtime_request(**record, action(R"({"type":"install","packagePath":"/p"})"));
  });
  // The progress shows the request is in flight and its reply being read.
  for (int i = 0; i < 500 && (*(*record)->progress.lock())->percent != 40; ++i) std::this_thread::sleep_for(10ms);
  // Written in the second handler and read at the end of the test. The write comes before the
  // promise is fulfilled, and the promise before the first request can end, so after running.get()
  // the value is there to read.
  std::string target;
  // Queued after the first request is known to be in flight and before the cancel connects, so
  // this handler answers the second connection. The first connection is still open and blocked
  // meanwhile.
  broker.then([&cancel_arrived, &target](test::BrokerPeer& peer) {
    const json::Value request = test::parse_json(peer.request());
    target = *request.find("action")->find("targetRequestId")->if_string();
    peer.result(R"({"ok":true,"targetRequestId":")" + target + R"("})");
    // Comes after the result is sent, so the cancel is answered while the install is still waiting
    // for its own last message.
    cancel_arrived.set_value();
  });
  auto cancelled = rig.client.cancel_runtime_operation("op");
  // The client's own answer, not the broker's: the targetRequestId the broker returned is not
  // passed on.
  EXPECT_EQ(test::answer_text(cancelled), R"(ok: {"cancelling":true,"ok":true})");
  EXPECT_EQ(test::answer_text(running.get()), kLead + "The runtime operation was cancelled. (invalidRequest)");
  ASSERT_EQ(broker.requests().size(), 2u);
  EXPECT_EQ(target, "desktop-" + rig.pid() + "-1");
  // The cancel id ends in 2 because cancels and ordinary requests draw from the same counter; the
  // prefix is what tells them apart.
  EXPECT_EQ(broker.requests()[1], R"({"format":"qor-runtime-broker-request","formatVersion":1,"requestId":"cancel-)" +
                                      rig.pid() + R"(-2","action":{"targetRequestId":")" + target +
                                      R"(","type":"cancelOperation"}})");
  // The operation still has a status, because execute_runtime_request does not finish it. Its
  // percentage has gone from the 40 of the extract phase down to 5, and the detail now describes
  // the stopping.
  auto status = rig.operations->runtime_operation_status("op");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->find("cancelling"), json::Value(true));
  EXPECT_EQ(*status->find("percent"), json::Value(5));
  EXPECT_EQ(*status->find("detail"),
            json::Value("Stopping the helper; incomplete private staging will be recovered automatically."));
}

TEST(BrokerClient, ACancelWithoutARequestInFlightOpensNoConnection) {
  ClientRig rig;  // nothing listens: a connection attempt would fail
  ASSERT_TRUE(rig.begin("op", "list"));
  // The operation is active but has no request id, so there is nothing to ask the broker. The
  // cancel is recorded locally and succeeds.
  EXPECT_EQ(test::answer_text(rig.client.cancel_runtime_operation("op")), R"(ok: {"cancelling":true,"ok":true})");
  EXPECT_EQ(test::answer_text(rig.client.cancel_runtime_operation("other")), "That runtime operation is no longer active.");
  // The dot makes the identifier itself invalid, which gives a different error from a well-formed
  // one that names no active operation.
  EXPECT_EQ(test::answer_text(rig.client.cancel_runtime_operation("op.1")), "The runtime operation identifier is invalid.");
  rig.operations->finish_runtime_operation("op");
  EXPECT_EQ(test::answer_text(rig.client.cancel_runtime_operation("op")), "That runtime operation is no longer active.");
}

TEST(BrokerClient, ACancelTheBrokerCannotHonourKeepsTheFlagSet) {
  ClientRig rig;
  test::FakeBroker broker(rig.socket);
  broker.then([](test::BrokerPeer& peer) { peer.result(R"({"ok":false,"targetRequestId":"desktop-1-1"})"); });
  // No request is really running. The id set on the next line makes the cancel believe one is in
  // flight, so it connects and receives the broker's ok:false for that same id.
  auto record = rig.begin("op", "install");
  **record->broker_request_id.lock() = "desktop-1-1";
  EXPECT_EQ(test::answer_text(rig.client.cancel_runtime_operation("op")), "The Runtime Broker operation is no longer cancellable.");
  // The refusal does not take the user's wish back: with the flag set, the operation sends no
  // further request.
  EXPECT_TRUE(record->cancel_requested);
  EXPECT_EQ(*rig.operations->runtime_operation_status("op")->find("cancelling"), json::Value(true));
}

TEST(BrokerClient, TheRunnerFinishesItsOperationAndKeepsPathsOutOfItsError) {
  ClientRig rig;
  test::FakeBroker broker(rig.socket);
  broker.then([](test::BrokerPeer& peer) { peer.error("storeFailed", "Could not write /var/lib/aiqorvane/runtimes/x"); });
  broker.then([](test::BrokerPeer& peer) { peer.error("runtimeInUse", "The runtime is in use."); });
  // Unlike execute_runtime_request, this call begins the operation, runs the request and finishes
  // it. The broker's message names a path, so the entire sentence is replaced, and the lead and
  // the error code go with it.
  auto redacted = rig.client.run_runtime_operation("op-1", "repair", action(R"({"type":"repair"})"), true);
  EXPECT_EQ(test::answer_text(redacted), "The runtime operation could not complete a managed-file step.");
  // The slot must be free after a failure too, or the op-2 run below would be refused as already
  // active.
  EXPECT_FALSE(rig.operations->runtime_operation_active());
  auto plain = rig.client.run_runtime_operation("op-2", "uninstall", action(R"({"type":"uninstall"})"), true);
  EXPECT_EQ(test::answer_text(plain), kLead + "The runtime is in use. (runtimeInUse)");
  ASSERT_TRUE(rig.begin("busy", "list"));
  EXPECT_EQ(test::answer_text(rig.client.run_runtime_operation("op-3", "list", action(R"({"type":"list"})"), false)),
            "Another runtime operation is already active.");
  // A run that was refused must leave the slot alone, since it belongs to the operation that was
  // there first.
  EXPECT_TRUE(rig.operations->runtime_operation_active());
}

TEST(BrokerClient, AnErrorThatNamesAPathAnywhereInItsSentenceIsReplaced) {
  const std::string fallback = "The runtime operation could not complete a managed-file step.";
  // The first five put an absolute path behind different characters: a file URL, a colon, a
  // bracket, a backquote and a comma. The last has slashes in a fraction and a web address but no
  // local path, so it must come through whole, with lead and code.
  const std::pair<std::string, std::string> cases[] = {
      {"Could not read file:///root/secret/manifest.json", fallback},
      {"Could not read:/root/secret", fallback},
      {"Could not read [/root/secret]", fallback},
      {"Could not read `/root/secret`", fallback},
      {"Could not read a,/root/secret", fallback},
      {"Only 3/4 of https://licence.example/LICENSE was read", kLead + "Only 3/4 of https://licence.example/LICENSE was read (storeFailed)"},
  };
  ClientRig rig;
  test::FakeBroker broker(rig.socket);
  // All answers are queued before the first run and used in order, so both loops have to go
  // through cases in the same sequence.
  for (const auto& [message, shown] : cases) {
    broker.then([message](test::BrokerPeer& peer) { peer.error("storeFailed", message); });
  }
  int run = 0;
  for (const auto& [message, shown] : cases) {
    const std::string id = "op-" + std::to_string(++run);
    EXPECT_EQ(test::answer_text(rig.client.run_runtime_operation(id, "repair", action(R"({"type":"repair"})"), true)),
              shown)
        << message;
  }
}

TEST(BrokerClient, TheServerMustBeTheServiceRootOrTheClientsOwnUser) {
  // Builds the lookup that tells which process is the system service; nullopt means it is not
  // running.
  auto service = [](std::optional<pid_t> pid) {
    return [pid]() -> Result<std::optional<pid_t>> { return pid; };
  };
  struct Case {
    std::string name;
    platform::PeerCredentials server;
    BrokerServerPolicy policy;
    bool accepted;
  };
  // Each server starts with its process id and user id; the policy holds the system flag, the
  // client's user id and the lookup. A portable client accepts root or its own user and ignores
  // the lookup. A system client needs both root and the service's process id: 101 fails as root,
  // and 100 fails as user 1000.
  const Case cases[] = {
      {"portable root", {100, 0, 0, {}}, {false, 1000, service(std::nullopt)}, true},
      {"portable own user", {100, 1000, 1000, {}}, {false, 1000, service(std::nullopt)}, true},
      {"portable other user", {100, 1001, 1001, {}}, {false, 1000, service(std::nullopt)}, false},
      {"system service", {100, 0, 0, {}}, {true, 1000, service(100)}, true},
      {"system other root process", {101, 0, 0, {}}, {true, 1000, service(100)}, false},
      {"system service stopped", {100, 0, 0, {}}, {true, 1000, service(std::nullopt)}, false},
      {"system own user", {100, 1000, 1000, {}}, {true, 1000, service(100)}, false},
  };
  for (const Case& c : cases) {
    auto checked = check_broker_server(c.server, c.policy);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(checked.error().message, kNotTheService) << c.name;
    }
  }
  // If the lookup itself fails, its own error is passed on, so a check that could not be made is
  // not reported as a wrong server.
  BrokerServerPolicy failing{true, 0, []() -> Result<std::optional<pid_t>> { return fail("systemctl is not installed"); }};
  EXPECT_EQ(check_broker_server({100, 0, 0, {}}, failing).error().message, "systemctl is not installed");
  // A peer reported with process id 0 is refused even though its user is root.
  EXPECT_FALSE(check_broker_server({0, 0, 0, {}}, BrokerServerPolicy{}));
}

// A listener owned by another user, as the kernel reports it: a child that gives up root before
// it binds (as root), or this process with the client told it is someone else.
TEST(BrokerClient, AServerOfAnotherUserIsRefusedBeforeAnythingIsWritten) {
  ClientRig rig;
  BrokerEndpoint endpoint = ClientRig::endpoint(rig.socket);
  std::optional<test::FakeBroker> own;
  pid_t child = -1;
  // Carries a single byte that says the listener is ready, so the client does not try to connect
  // before then.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  if (::geteuid() == 0) {
    // Made before the fork, while the process is still root. The modes set next let the
    // unprivileged child pass through the temporary folder and create its socket in this one.
    fs::create_directories(rig.socket.parent_path());
    ::chmod(rig.tmp.path().c_str(), 0711);
    ::chmod(rig.socket.parent_path().c_str(), 0777);
    // Built before the fork, so the child can copy the characters without allocating memory.
    const std::string path = rig.socket.string();
    child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      // The group has to change first: once the user is no longer root, the process may not change
      // its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address was zeroed and at most one byte less than the field is copied, so the path
      // stays terminated.
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::_exit(1);
      }
      (void)::write(ready[1], "r", 1);
      // Waits for the client. If the client closes without writing, the read below returns 0 and
      // the child ends with status 0.
      int client = ::accept(fd, nullptr, nullptr);
      char byte;
      // Anything the client writes ends the child with status 2.
      const ssize_t n = client >= 0 ? ::read(client, &byte, 1) : -1;
      ::_exit(n > 0 ? 2 : 0);
    }
    ASSERT_GT(child, 0);
  } else {
    // Without root there is no way to become another user, so the roles are turned round: the
    // broker runs as this user and the policy names the next user id as the client.
    own.emplace(rig.socket);
    endpoint.policy.client_uid = ::geteuid() + 1;
    (void)::write(ready[1], "r", 1);
  }
  ::close(ready[1]);
  char byte;
  // The parent has closed its own writing end, so if the child dies during setup this read returns
  // 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The rig's own client was built with the unchanged policy, so the altered endpoint needs a
  // client of its own, sharing the same slot and counter.
  RuntimeBrokerClient client(endpoint, rig.operations, rig.counter);
  auto record = rig.begin("op", "list");
  EXPECT_EQ(test::answer_text(client.execute_runtime_request(*record, action(R"({"type":"list"})"))),
            kLead + "Could not authenticate the Runtime Broker service: " + std::string(kNotTheService));
  if (child > 0) {
    int status = 0;
    // Collects the child and its verdict: 0 means no byte arrived, 1 that its setup failed, 2 that
    // the client wrote something. It can return because the refused client has closed its
    // connection, which ends the child's read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    // One connection with an empty request: the client did connect, which it must do to learn who
    // the server is, but sent nothing.
    EXPECT_EQ(own->requests(), std::vector<std::string>{std::string()});
  }
}

}  // namespace
}  // namespace qor::app::runtimes
