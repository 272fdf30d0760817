// The page's runtime package and maintenance commands with a stand-in broker, scripted dialogs and
// the stand-in engine on a port of the test's own: the review and its token, the grants of a
// list, the engine checks before a change, and the engine restart after a selection change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>

#include "app/engine/test_servers.hpp"
#include "app/runtimes/engine_restart.hpp"
#include "app/runtimes/runtime_commands.hpp"
#include "app/runtimes/runtime_maintenance_commands.hpp"
#include "app/runtimes/runtime_package_commands.hpp"
#include "core/json_writer.hpp"
#include "fake_broker.hpp"
#include "support/process_helpers.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/dialogs_double.hpp"
#include "testhooks/fake_shell.hpp"

#include "support/error_text.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = testhooks::ScriptedDialogs::Kind;


// Sixty-four lower-case hexadecimal characters is the shape the commands accept as a manifest
// identity. The refused variants in these tests differ in one respect only: 63 characters, or 64
// of upper-case 'C'.
const std::string kSha(64, 'c');

// Members are initialised in the order they are declared, and make_services() reads tmp, port,
// dialogs, operations and credential, so services has to stay below them. The rig must not be
// copied or moved: services holds the addresses of coordinator and reconnect, and the review clock
// captures this.
struct CommandRig {
  test::TempDir tmp;
  std::uint16_t port = test::free_port();
  std::atomic<bool> reconnect{false};
  TokenClock::time_point now = TokenClock::now();
  shell::OperationCoordinator coordinator;
  std::shared_ptr<testhooks::ScriptedDialogs> dialogs = std::make_shared<testhooks::ScriptedDialogs>();
  std::shared_ptr<RuntimeOperations> operations = std::make_shared<RuntimeOperations>();
  std::shared_ptr<engine::SessionCredential> credential = std::make_shared<engine::SessionCredential>(tmp / "local");
  RuntimeCommandServices services = make_services();
  std::unique_ptr<test::FakeBroker> broker = std::make_unique<test::FakeBroker>(tmp / "run/runtime-broker.v1.sock");

  // Builds the services that each command takes. Nothing listens on the port unless a test starts
  // an engine there or points services.engine.port elsewhere, so by default the commands meet a
  // missing engine.
  RuntimeCommandServices make_services() {
    BrokerEndpoint endpoint;
    // This has to be the same path as the one the FakeBroker member is given, or the client would
    // find no broker to talk to.
    endpoint.socket = tmp / "run/runtime-broker.v1.sock";
    endpoint.policy.client_uid = ::geteuid();
    endpoint.connect_window = 300ms;
    RuntimeCommandServices s;
    s.broker = std::make_shared<RuntimeBrokerClient>(endpoint, operations, std::make_shared<RuntimeRequestCounter>());
    s.dialogs = dialogs;
    s.coordinator = &coordinator;
    // The lambda reads now again at each call, so a test ages a stored review by adding to rig.now
    // and never has to sleep.
    s.reviews = std::make_shared<RuntimePackageReviewStore>([this] { return now; });
    s.roots = RuntimeRoots{tmp / "data/runtimes", tmp / "data/rv/r/runtimes"};
    s.engine.port = port;
    // The lambda holds its own shared pointer to the credential, so copies of the services keep it
    // alive without reference to the rig.
    s.engine.credential = [c = credential] { return c->token(); };
    s.reconnect = &reconnect;
    return s;
  }

  // The action of each request the broker received.
  std::vector<std::string> actions() {
    // Each recorded request is parsed and only its action member is written back as compact text,
    // which lets a test compare whole requests without their envelope. The member is dereferenced
    // unchecked, so a request without an action would break the test here.
    std::vector<std::string> out;
    for (const std::string& request : broker->requests()) out.push_back(json::to_compact(*test::parse_json(request).find("action")));
    return out;
  }

  // A supervisor of the stand-in engine on the rig's port.
  std::shared_ptr<engine::BackendManager> engine_manager() {
    // The supervisor gets the same port, credential source and reconnect flag as the commands, so
    // both sides look at one engine. It also keeps pointers to members of the rig, so the rig has
    // to outlive the manager.
    engine::BackendSettings settings = test::stand_in_settings(tmp, port, test::make_runtime_folder(tmp));
    settings.launch.contact.credential = services.engine.credential;
    settings.reconnect_flag = &reconnect;
    settings.err = &engine_log;
    return std::make_shared<engine::BackendManager>(std::move(settings));
  }
  // Handed to the supervisor by address as its error stream, so it must live as long as a manager
  // made from this rig.
  std::ostringstream engine_log;

  // Runs one complete pick. The dialog's answer and the broker's reply are queued before the
  // command is called, because the call returns only once it has used both. A failed pick is
  // recorded as a test failure and yields an empty value. The same operation identifier serves for
  // each pick, which works because the earlier operation has ended by then.
  json::Value pick(std::string_view inspection) {
    dialogs->answer_path(Kind::open_file, tmp / "chosen.qorruntime");
    // The handler owns a copy of the text, since it is stored and run later, apart from the view
    // that was passed in.
    broker->then([inspection = std::string(inspection)](test::BrokerPeer& peer) { peer.result(inspection); });
    auto review = pick_runtime_package(services, "pick-1");
    EXPECT_TRUE(review) << review.error().message;
    return review ? *review : json::Value();
  }
};

// The reply differs on purpose from what the page should see: the path is relative and the channel
// reads "Signed", so a test can tell values taken from the broker from values the command sets or
// removes itself.
std::string inspection(std::string_view sha = kSha) {
  return R"({"package":{"runtimeId":"qor-x","manifestSha256":")" + std::string(sha) +
         R"("},"packagePath":"relative.qorruntime","publisherChannel":"Signed","supported":true})";
}

TEST(RuntimePackageCommands, APickReturnsTheReviewUnderATokenThatASecondPickVoids) {
  CommandRig rig;
  json::Value first = rig.pick(inspection());
  EXPECT_EQ(rig.dialogs->requests().size(), 1u);
  const auto& asked = std::get<platform::FileDialogRequest>(rig.dialogs->requests()[0].details);
  EXPECT_EQ(asked.title, "Choose AI Model Runtime");
  EXPECT_EQ(asked.filters, (std::vector<platform::FileFilter>{{"AI Model Runtime", {"qorruntime"}}}));
  EXPECT_FALSE(asked.start_folder);
  // The broker's reply said "Signed", so this value was put there by the command and not passed
  // through.
  EXPECT_EQ(*first.find("publisherChannel"), json::Value("Development"));
  // The broker's path was relative, so it did not go for being an absolute path: the key itself is
  // dropped from the review.
  EXPECT_FALSE(first.find("packagePath"));
  const std::string first_token = *first.find("reviewToken")->if_string();
  EXPECT_EQ(first_token.size(), 64u);
  // The broker is asked about the file chosen in the dialog. The path in its own reply plays no
  // part in the request.
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{R"({"packagePath":")" + (rig.tmp / "chosen.qorruntime").string() +
                                                     R"(","type":"inspectPackage"})"}));

  // The second pick replaces the stored review. No broker reply is queued for the install with the
  // first token, because that attempt has to end at the token lookup.
  const std::string second_token = *rig.pick(inspection()).find("reviewToken")->if_string();
  EXPECT_EQ(test::answer_text(install_runtime_package(rig.services, "install-1", first_token)),
            "The runtime-package review expired. Choose it again.");

  // An install that fails keeps the review; one that succeeds uses it up.
  rig.broker->then([](test::BrokerPeer& peer) {
    peer.error("verificationFailed", "runtime package identity changed after operator review");
  });
  EXPECT_EQ(test::answer_text(install_runtime_package(rig.services, "install-2", second_token)),
            std::string(kBrokerUnavailableLead) +
                "runtime package identity changed after operator review (verificationFailed)");
  // The reply carries a packagePath so that the expected answer, which has only "installed", shows
  // the path being taken out of an install result too.
  rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"installed":true,"packagePath":"/p"})"); });
  EXPECT_EQ(test::answer_text(install_runtime_package(rig.services, "install-3", second_token)), R"(ok: {"installed":true})");
  // The install request joins the path from the dialog with the digest from the inspection, so the
  // broker can tell whether the package changed between review and install.
  EXPECT_EQ(rig.actions().back(), R"({"expectedManifestSha256":")" + kSha + R"(","packagePath":")" +
                                      (rig.tmp / "chosen.qorruntime").string() + R"(","type":"install"})");
  EXPECT_EQ(test::answer_text(install_runtime_package(rig.services, "install-4", second_token)),
            "The runtime-package review expired. Choose it again.");

  // A review lives 1800 s.
  const std::string third = *rig.pick(inspection()).find("reviewToken")->if_string();
  // Moves the rig's clock one second past the lifetime, so the token is refused for its age
  // although nothing has used or replaced it.
  rig.now += 1801s;
  EXPECT_EQ(test::answer_text(install_runtime_package(rig.services, "install-5", third)),
            "The runtime-package review expired. Choose it again.");
}

TEST(RuntimePackageCommands, APickThatEndsWithoutAReviewLeavesTheEarlierOneUsable) {
  CommandRig rig;
  // The pick accepts an upper-case digest and stores it as it came. The form is checked by the
  // install at the end of this test.
  const std::string token = *rig.pick(inspection(std::string(64, 'C'))).find("reviewToken")->if_string();

  // No path means the dialog was closed without a choice. That is a success with a null result,
  // not an error, and the broker is not asked.
  rig.dialogs->answer_path(Kind::open_file, std::nullopt);
  EXPECT_EQ(test::answer_text(pick_runtime_package(rig.services, "pick-2")), "ok: null");
  rig.dialogs->answer_path(Kind::open_file, rig.tmp / "other.qorruntime");
  // This reply is a valid object but has no manifestSha256, so there is no identity a later
  // install could be tied to.
  rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"package":{"runtimeId":"qor-x"}})"); });
  EXPECT_EQ(test::answer_text(pick_runtime_package(rig.services, "pick-3")),
            "The runtime manager did not return the reviewed package identity.");
  rig.dialogs->answer_path(Kind::open_file, rig.tmp / "third.qorruntime");
  rig.broker->then([](test::BrokerPeer& peer) { peer.result("[]"); });
  EXPECT_EQ(test::answer_text(pick_runtime_package(rig.services, "pick-4")), "The runtime manager returned an invalid inspection result.");
  // The byte 0xff never occurs in valid UTF-8, so the path cannot be written as JSON text and is
  // refused before a request is made.
  rig.dialogs->answer_path(Kind::open_file, fs::path("/tmp/bad\xff.qorruntime"));
  EXPECT_EQ(test::answer_text(pick_runtime_package(rig.services, "pick-5")),
            "The chosen runtime package path is not valid Unicode text. Rename the file or choose another one.");
  // The operation identifier is judged only when the operation starts, after the dialog.
  rig.dialogs->answer_path(Kind::open_file, rig.tmp / "fourth.qorruntime");
  EXPECT_EQ(test::answer_text(pick_runtime_package(rig.services, "bad id")), "The runtime operation identifier is invalid.");
  rig.dialogs->fail_next(Kind::open_file, "no display");
  EXPECT_EQ(test::answer_text(pick_runtime_package(rig.services, "pick-6")),
            "The runtime package picker stopped unexpectedly: no display");
  // Three picks reached the broker: the first one, the one without a digest and the one answered
  // with an array. The closed dialog, the bad path, the bad identifier and the failed dialog ended
  // before that.
  EXPECT_EQ(rig.broker->requests().size(), 3u);

  // The earlier review still stands; its upper-case digest is refused before any operation.
  EXPECT_EQ(test::answer_text(install_runtime_package(rig.services, "install-1", token)), "The runtime manifest identity is invalid.");
  EXPECT_EQ(rig.broker->requests().size(), 3u);
  // Every failure above must also have given up its operation, or the next maintenance command
  // would be refused as a second one.
  EXPECT_FALSE(rig.operations->runtime_operation_active());
}

TEST(RuntimePackageCommands, WhileTheDialogIsOpenOtherMaintenanceIsRefused) {
  CommandRig rig;
  // The two promises fix the order between the threads: opened tells the test that the dialog is
  // showing, and release lets it close. The result does not depend on timing.
  std::promise<void> opened;
  std::promise<void> release;
  // A dialog that stays open until the test lets it close.
  class HeldDialog final : public platform::Dialogs {
   public:
    HeldDialog(std::promise<void>& opened, std::shared_future<void> release) : opened_(opened), release_(release) {}
    // A promise can be set once only, so this dialog serves a single open_file call; a second one
    // would throw.
    Result<std::optional<fs::path>> open_file(const platform::FileDialogRequest&) override {
      opened_.set_value();
      release_.wait();
      return std::optional<fs::path>();
    }
    Result<std::optional<fs::path>> pick_folder(const platform::FileDialogRequest&) override { return std::nullopt; }
    Result<std::optional<fs::path>> save_file(const platform::FileDialogRequest&) override { return std::nullopt; }
    Status show_message(const platform::MessageRequest&) override { return {}; }
    Result<bool> confirm(const platform::MessageRequest&) override { return false; }

   private:
    std::promise<void>& opened_;
    std::shared_future<void> release_;
  };
  // The dialog is swapped in before the picking thread starts, because that thread reads the
  // services without a lock.
  rig.services.dialogs = std::make_shared<HeldDialog>(opened, release.get_future().share());
  auto picking = std::async(std::launch::async, [&] { return pick_runtime_package(rig.services, "pick-1"); });
  // Without this wait the list could run before the pick has claimed maintenance, and the refusal
  // expected below would depend on luck.
  opened.get_future().wait();
  // The refusal comes back while the dialog is still held open, so the claim is taken before the
  // dialog is shown, and a competing command fails at once instead of queuing.
  EXPECT_EQ(test::answer_text(get_runtimes(rig.services, "list-1")), "Another model or runtime maintenance operation is active.");
  release.set_value();
  EXPECT_EQ(test::answer_text(picking.get()), "ok: null");
  EXPECT_TRUE(rig.broker->requests().empty());
}

// A list result naming one deployment in the writable root.
std::string listing(const fs::path& deployment) {
  // The path goes through the JSON writer rather than plain concatenation, so characters that need
  // escaping still give a valid document.
  return R"({"catalogComplete":true,"runtimes":[{"runtimeId":"qor-x","deploymentPath":)" +
         json::to_compact(json::Value(deployment.native())) + "}]}";
}

TEST(RuntimeMaintenanceCommands, AListHandsOutFreshGrantsThatVerifyAndRepairTakeBack) {
  CommandRig rig;
  const fs::path deployment = rig.tmp / "data/runtimes/qor-x/abc";
  // The folder has to exist: a list is answered only when each deployment in it can be resolved on
  // disk.
  fs::create_directories(deployment);
  auto list = [&](std::string_view id) {
    rig.broker->then([&](test::BrokerPeer& peer) { peer.result(listing(deployment)); });
    auto listed = get_runtimes(rig.services, id);
    EXPECT_TRUE(listed) << listed.error().message;
    return *listed->find("runtimes")->if_array()->at(0).find("deploymentGrant")->if_string();
  };
  const std::string old_grant = list("list-1");
  const std::string grant = list("list-2");
  // Both lists named the same deployment, yet the first grant is refused: a new list voids the
  // earlier grants, whatever folder they stood for.
  EXPECT_EQ(test::answer_text(verify_installed_runtime(rig.services, "verify-1", old_grant)),
            "The runtime operation grant expired. Refresh Manage Runtimes.");
  // The same grant is used twice to show that a lookup does not consume it, unlike a review token
  // after a successful install.
  for (int i = 0; i < 2; ++i) {
    rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"ok":true})"); });
    EXPECT_EQ(test::answer_text(repair_installed_runtime(rig.services, "repair-" + std::to_string(i), grant)), R"(ok: {"ok":true})");
  }
  // The broker receives the canonical path behind the grant, so the expectation resolves the
  // temporary folder in the same way. The page itself only ever handled the token.
  EXPECT_EQ(rig.actions().back(), R"({"deploymentPath":")" + fs::canonical(deployment).string() + R"(","type":"repair"})");

  // A list naming a deployment that is gone fails, after the grants were emptied all the same.
  fs::remove_all(deployment);
  rig.broker->then([&](test::BrokerPeer& peer) { peer.result(listing(deployment)); });
  EXPECT_EQ(test::answer_text(get_runtimes(rig.services, "list-3")), "The managed runtime deployment is unavailable.");
  // This grant worked a moment ago. It is void because the failed list had already emptied the
  // store, so a failed refresh leaves no old grants in use.
  EXPECT_EQ(test::answer_text(verify_installed_runtime(rig.services, "verify-2", grant)),
            "The runtime operation grant expired. Refresh Manage Runtimes.");
}

TEST(RuntimeMaintenanceCommands, WithoutAnEngineChangesAndCollectionsGoAheadButAnUninstallIsRefusedBeforeTheBroker) {
  CommandRig rig;
  // The identity is well formed here, so the refusal can only come from the engine check.
  EXPECT_EQ(test::answer_text(uninstall_installed_runtime(rig.services, "uninstall-1", kSha, false)),
            "The internal engine is not running. Restart AI Qor Studio.");
  EXPECT_TRUE(rig.broker->requests().empty());
  // A collection is the way out of a store an interrupted uninstall left unsettled, where no
  // engine can start: it needs none.
  rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"bytesReclaimed":0,"objectsRemoved":0})"); });
  EXPECT_EQ(test::answer_text(garbage_collect_runtimes(rig.services, "collect-1")),
            R"(ok: {"bytesReclaimed":0,"objectsRemoved":0})");
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{R"({"type":"garbageCollect"})"}));
  EXPECT_EQ(test::answer_text(activate_installed_runtime(rig.services, "activate-1", std::string(63, 'c'), nullptr)),
            "The runtime manifest identity is invalid.");
  EXPECT_EQ(test::answer_text(activate_installed_runtime(rig.services, "activate-1", std::string(64, 'C'), nullptr)),
            "The runtime manifest identity is invalid.");
  // The one request is the collection. Both malformed identities, one too short and one in upper
  // case, were refused before the broker was asked.
  EXPECT_EQ(rig.broker->requests().size(), 1u);

  // A rollback goes ahead; its restart fails without a supervisor, which the result reports.
  rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"generation":3})"); });
  // The broker has already changed the selection when the restart fails, so the answer stays a
  // success: the broker's members come first and the two restart members are added after them.
  EXPECT_EQ(test::answer_text(rollback_runtime_selection(rig.services, "rollback-1", nullptr)),
            R"(ok: {"generation":3,"engineRestarted":false,"engineRestartError":"The engine restart task stopped )"
            R"(unexpectedly: the engine supervisor is not running."})");
  // The flag is left set after the failed restart, whereas the activation test below finds it
  // clear after a restart that worked.
  EXPECT_TRUE(rig.reconnect.load());
  // A selection result has to be a JSON object, because the restart members are added to it. An
  // array is refused outright.
  rig.broker->then([](test::BrokerPeer& peer) { peer.result("[]"); });
  EXPECT_EQ(test::answer_text(rollback_runtime_selection(rig.services, "rollback-2", nullptr)),
            "The runtime manager returned an invalid selection result.");
}

struct CollectionCase {
  std::string name;
  std::string status;    // the engine's status document; empty: a port that never answers
  std::string expected;  // the refusal, "{port}" standing for the engine's port; empty: it goes ahead
};

// Adds the application identifier that the engine check takes as its own, so that a case gets past
// the ownership check and is judged on its status, worker and queue.
std::string this_app(std::string_view members) {
  return R"({"application":"com.tessaline.qorvane.standalone",)" + std::string(members) + "}";
}

TEST(RuntimeMaintenanceCommands, ACollectionIsRefusedBeforeTheBrokerByAnyEngineThatCouldBeUsingTheRuntimes) {
  // The cases also fix the order of the checks. The running generation has an active worker as
  // well, yet the message names the status, so the status is judged before the worker. The last
  // case shows that "complete" counts as idle, just as "idle" does.
  const std::vector<CollectionCase> cases = {
      {"another application", R"({"application":"com.example.other","status":"idle","workerActive":false,"queueItems":[]})",
       "Port {port} is used by another application, so runtime files cannot be changed."},
      {"a port without an inspectable engine", "",
       "Port {port} is active but the authenticated app engine could not be inspected. Runtime files remain unchanged."},
      {"a worker still active", this_app(R"("status":"idle","workerActive":true,"queueItems":[])"),
       "Runtime changes require the generation worker to stop."},
      {"a queued model still waiting", this_app(R"("status":"idle","workerActive":false,"queueItems":[{"status":"queued"}])"),
       "Runtime changes require every queued model to finish or be cancelled."},
      {"a generation running", this_app(R"("status":"running","workerActive":true,"queueItems":[])"),
       "Runtime changes require an idle generation queue. Current status: running."},
      {"an idle engine of this application", this_app(R"("status":"complete","workerActive":false,"queueItems":[])"), ""},
  };
  for (const CollectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps the request count and the operation state from carrying
    // over.
    CommandRig rig;
    engine::forge::ForgedEngine engine;
    engine.server().Get("/api/status", [&c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.status, "application/json");
    });
    // Stands for a port that is taken but gives no answer. It is made for every case, though only
    // the case with an empty status points the command at it.
    engine::forge::LoopbackSocket silent(true);
    const std::string base = c.status.empty() ? silent.base() : engine.base();
    rig.services.engine.port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    if (c.expected.empty()) {
      rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"bytesReclaimed":7,"objectsRemoved":1})"); });
      EXPECT_EQ(test::answer_text(garbage_collect_runtimes(rig.services, "collect-1")),
                R"(ok: {"bytesReclaimed":7,"objectsRemoved":1})");
      EXPECT_EQ(rig.actions(), (std::vector<std::string>{R"({"type":"garbageCollect"})"}));
      continue;
    }
    std::string expected = c.expected;
    if (std::size_t at = expected.find("{port}"); at != std::string::npos) {
      // Six is the length of the placeholder "{port}". The number can only be filled in here,
      // since the port is not known until the server is up.
      expected.replace(at, 6, std::to_string(rig.services.engine.port));
    }
    EXPECT_EQ(test::answer_text(garbage_collect_runtimes(rig.services, "collect-1")), expected);
    EXPECT_TRUE(rig.broker->requests().empty());
    // A refusal must also end the operation, or it would block the next maintenance command.
    EXPECT_FALSE(rig.operations->runtime_operation_active());
  }
}

TEST(RuntimeMaintenanceCommands, ActivationRestartsAnIdleEngineAndUninstallProtectsWhatModelsNeed) {
  CommandRig rig;
  auto manager = rig.engine_manager();
  auto started = manager->ensure_running();
  ASSERT_TRUE(started) << started.error().message;
  // Kept so that the restart can be proved later by a different process listening on the same
  // port.
  const std::optional<pid_t> first_engine = test::listening_pid(rig.port);

  testhooks::FakeShell shell;
  // The command called through the shell is not handed a supervisor directly. It finds this one in
  // the shell's state, so this has to come before the call.
  shell.state().manage(manager);
  // The copied services still share the rig's broker, coordinator and flag, so what the shell's
  // commands do shows up in the rig.
  ASSERT_TRUE(install_runtime_package_commands(shell.router(), std::make_shared<RuntimeCommandServices>(rig.services)));
  // Cleared here so that the later check of the flag speaks for the activation alone and not for
  // the first start.
  rig.reconnect = false;
  rig.broker->then([](test::BrokerPeer& peer) {
    peer.result(R"({"disposition":"activated","generation":4,"selectionCount":6})");
  });
  // This call goes through the router with JSON arguments, not straight to the function. The long
  // timeout leaves room for one engine to stop and another to start.
  auto activated = shell.invoke("activate_installed_runtime", R"({"operationId":"activate-1","manifestSha256":")" + kSha + R"("})",
                                "main", 120s);
  ASSERT_TRUE(activated.ok) << activated.payload;
  const json::Value result = test::parse_json(activated.payload);
  EXPECT_EQ(*result.find("engineRestarted"), json::Value(true)) << activated.payload;
  EXPECT_EQ(*result.find("engine")->find("started"), json::Value(true));
  EXPECT_FALSE(result.find("engine")->find("python")) << "paths leave the result";
  EXPECT_FALSE(rig.reconnect.load());
  // Together with "started" above, this shows a new process on the port and not the old engine
  // reported again.
  EXPECT_NE(test::listening_pid(rig.port), first_engine);
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{R"({"manifestSha256":")" + kSha + R"(","type":"activate"})"}));

  rig.broker->then([](test::BrokerPeer& peer) { peer.result(R"({"removed":true})"); });
  EXPECT_EQ(test::answer_text(uninstall_installed_runtime(rig.services, "uninstall-1", kSha, true)), R"(ok: {"removed":true})");
  // The request is parsed because it also carries the list of protected runtimes, which is checked
  // by its properties and not as one fixed text.
  const json::Value uninstall = test::parse_json(rig.actions().back());
  EXPECT_EQ(*uninstall.find("allowRollbackLoss"), json::Value(true));
  EXPECT_EQ(*uninstall.find("manifestSha256"), json::Value(kSha));
  // Several stand-in models need the media runtime: it is protected once, in id order with the rest.
  const json::Array& protected_runtimes = *uninstall.find("protectedCapabilities")->if_array();
  EXPECT_EQ(std::count(protected_runtimes.begin(), protected_runtimes.end(),
                       test::parse_json(R"({"id":"qor-torch-media","version":"1"})")),
            1);
  // The order is by the text of the id, so the same set of models gives the same request each
  // time.
  EXPECT_TRUE(std::is_sorted(protected_runtimes.begin(), protected_runtimes.end(), [](const json::Value& a, const json::Value& b) {
    return *a.find("id")->if_string() < *b.find("id")->if_string();
  }));
  // The identity is judged after the engine steps.
  EXPECT_EQ(test::answer_text(uninstall_installed_runtime(rig.services, "uninstall-2", "C", false)),
            "The runtime manifest identity is invalid.");
  // Stops the engine process explicitly while the rig, whose port, folder and log it uses, still
  // exists.
  manager->stop_at_exit();
}

}  // namespace
}  // namespace qor::app::runtimes
