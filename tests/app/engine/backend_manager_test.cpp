/*
 * Runs the engine's supervisor against real listeners on a local port and checks when it launches,
 * reuses, adopts, replaces or refuses what it finds there. The fixture gives each test its own
 * temporary folder, port and runtime. Managers made from one fixture share the port, the session
 * credential and the log, so a later manager meets the engine an earlier one started. Forged
 * servers supply status replies a real engine would not give, and the stop requests are also
 * called directly. Outcomes are read from the launch result, the engine's log and the process
 * entries in /proc.
 */
#include "app/engine/backend_manager.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/engine_stop.hpp"
#include "app/engine/test_servers.hpp"
#include "core/json_reader.hpp"
#include "core/sha256.hpp"
#include "support/process_helpers.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit for waits that end as soon as their condition holds, so a passing test seldom
// spends it.
constexpr auto kGenerous = 30s;

// Expected when the listener answers the status probe with a refusal, here a 401, so nothing shows
// which program it is.
std::string already_accepting(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is already accepting connections but did not return an authorized AI Qor Studio status. Close the "
         "existing process and try again.";
}
// Expected for a listener that names another application and for one that runs under another user.
std::string already_used(std::uint16_t port) {
  return "Port " + std::to_string(port) + " is already used by another local application. Close that application and try again.";
}
// Expected when the status is the app's own but the engine may not be replaced. The version is the
// one the status reports, or "unknown" when it has none.
std::string stale(std::string_view version) {
  return "A stale or incompatible AI Qor Studio engine is still active (API " + std::string(version) +
         "). Finish or cancel its queue, then restart the app.";
}

// The environment a process started with, from /proc.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string entry;
  // Entries in this file are separated by zero bytes, not line feeds, so a value with line breaks
  // in it stays whole.
  while (std::getline(in, entry, '\0')) {
    // Split at the first equals sign, because a value may contain more: "A=b=c" gives A the value
    // "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// A process that runs: neither gone nor a zombie waiting for its parent to reap it.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // For a process that is gone the file cannot be opened, the text stays empty and the search
  // below finds no bracket, so the answer is false.
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The last closing bracket ends the command name, which may contain brackets itself. The state
  // letter is two characters further on: in "7 (sh) S 1" it is the S.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = kGenerous) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return condition();
}

// Hands out the same catalog on each load, which lets a test start a manager with a runtime
// selection of its choice.
class FixedCatalog final : public RuntimeCatalogSource {
 public:
  explicit FixedCatalog(RuntimeLaunchCatalog catalog) : catalog_(std::move(catalog)) {}
  Result<RuntimeLaunchCatalog> load_runtime_launch_catalog() override { return catalog_; }

 private:
  RuntimeLaunchCatalog catalog_;
};

// A listener on the engine port that answers the status probe with a forged document and
// records what it was asked.
class ForgedEngine {
 public:
  // Returns once the port accepts connections, so that a manager created next meets this listener
  // and not a free port on which it would launch an engine.
  ForgedEngine(std::uint16_t port, std::string status, int code = 200) {
    // Each reply closes its connection: a kept one would hold the server's stop for seconds.
    server_.set_keep_alive_max_count(1);
    server_.Get("/api/status", [this, status, code](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while a test may be reading the list, so both
      // sides take the lock.
      std::lock_guard lock(mutex_);
      seen_.push_back(req.method + " " + req.path + (req.has_header("X-Qor-Session") ? "" : " (no credential)"));
      res.status = code;
      res.set_content(status, "application/json");
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(eventually([port] { return engine_port_accepts(port); }));
  }
  // Stopping the server makes the listening call return, which lets the join finish. The join has
  // to come before the members go, since the thread uses the server, and a thread destroyed while
  // still joinable would end the program.
  ~ForgedEngine() {
    server_.stop();
    thread_.join();
  }

  // "METHOD path" of every request; " (no credential)" follows when X-Qor-Session was missing.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The version and the queue are inserted as raw JSON: "5" becomes the number 5, the queue must be
// a complete array, and an empty version leaves the member out. With idle_shutdown false the
// status offers another capability instead, which makes an engine that cannot be asked to stop
// when idle.
std::string forged_status(std::string_view api_version, std::string_view state, std::string_view queue,
                          bool idle_shutdown = true) {
  std::string capabilities = idle_shutdown ? R"(["idle-shutdown-v1"])" : R"(["session-auth-v1"])";
  std::string out = R"({"application":"com.tessaline.qorvane.standalone",)";
  if (!api_version.empty()) out += R"("apiVersion":)" + std::string(api_version) + ",";
  return out + R"("surface":"desktop","status":")" + std::string(state) + R"(","queueItems":)" + std::string(queue) +
         R"(,"capabilities":)" + capabilities + "}";
}

// tmp_ must stay declared before runtime_, whose initializer builds the runtime inside it. The
// settings hold pointers to err_ and reconnect_, so a manager must not outlive the fixture;
// managers local to a test body end before it.
class BackendManagerTest : public ::testing::Test {
 protected:
  // Reads runtime_ at the time of the call, so a test that swaps the runtime has to do so before
  // asking for settings.
  BackendSettings settings(std::shared_ptr<RuntimeCatalogSource> catalog = nullptr) {
    BackendSettings s = test::stand_in_settings(tmp_, port_, runtime_);
    s.err = &err_;
    s.reconnect_flag = &reconnect_;
    s.catalog = std::move(catalog);
    return s;
  }
  // An engine's build is the SHA-256 of its app.py, so adding a single line to that file makes
  // another build.
  std::string build_id() const { return sha256_file(runtime_ / "target/qorvane/app.py")->hex(); }
  fs::path log_path() const { return tmp_ / "local/logs/backend.log"; }
  std::string credential() const { return test::read_file(tmp_ / "local/engine-session-token"); }
  // The credential is read from its file on each request for it, so a contact made before the
  // engine started still presents the current one.
  EngineContact contact() const { return {port_, [this]() -> Result<std::string> { return credential(); }}; }

  test::TempDir tmp_;
  std::uint16_t port_ = test::free_port();
  fs::path runtime_ = test::make_runtime_folder(tmp_);
  std::ostringstream err_;
  // Starts true so that a test can see a successful ensure_running clear it.
  std::atomic<bool> reconnect_{true};
};

// Follows one engine from launch through reuse to its end. The manager is held by pointer so that
// the test can drop it while the rest of the fixture lives on.
TEST_F(BackendManagerTest, LaunchesTheEngineOnceReusesItAndTheEngineEndsWithTheProgram) {
  // One bytecode file without a receipt, left for the clean-up before launch to find. It accounts
  // for the "removed 1" in the expected message.
  tmp_.write("data/runtimes/old/module.pyc", "stale");
  BackendSettings s = settings();
  // These names are present in the environment the app inherits and must not reach the engine,
  // which is checked with the same list further down.
  for (const char* removed : {"QOR_ALLOW_UNAUTHENTICATED_ENGINE", "PYTHONPATH", "QOR_X64_PYTHON", "NPU_LOCK_HELD_BY"}) {
    s.launch.inherited.set(removed, "inherited");
  }
  // An inherited port that the launch has to replace with the configured one.
  s.launch.inherited.set("QOR_BACKEND_PORT", "1");
  auto manager = std::make_unique<BackendManager>(std::move(s));

  auto first = manager->ensure_running();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->started);
  EXPECT_EQ(first->url, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(first->engine_build_id, build_id());
  // No catalog was given, so the engine runs with the fixed fingerprint for that state and without
  // a registry generation.
  EXPECT_EQ(first->runtime_fingerprint, "no-external-runtime-v1");
  EXPECT_FALSE(first->runtime_registry_generation);
  EXPECT_EQ(first->backend, fs::canonical(runtime_ / "target/qorvane/app.py"));
  EXPECT_EQ(first->python, runtime_ / "python-arm64/python.exe");
  EXPECT_EQ(first->log, log_path());
  EXPECT_FALSE(reconnect_.load());
  EXPECT_EQ(err_.str(), "[runtime] removed 1 unreceipted Python bytecode files before catalog verification\n");
  EXPECT_EQ(manager->identity(), (EngineIdentity{std::nullopt, build_id(), "no-external-runtime-v1"}));

  std::optional<pid_t> pid = test::listening_pid(port_);
  ASSERT_TRUE(pid);
  auto env = environment_of(*pid);
  // The engine gets the same token that the credential file holds, which is what lets a later
  // manager speak to it.
  EXPECT_EQ(env["QOR_SESSION_TOKEN"], credential());
  EXPECT_EQ(env["QOR_ENGINE_BUILD_ID"], build_id());
  // Without a catalog the selection passed on is the encoding of an empty one, not a missing
  // variable.
  EXPECT_EQ(env["QOR_RUNTIME_SELECTION"], *encode_runtime_selection(RuntimeLaunchCatalog{}));
  EXPECT_EQ(env["QOR_DESKTOP_LIFETIME_PIPE"], "1");
  EXPECT_EQ(env["QOR_BACKEND_PORT"], std::to_string(port_));
  EXPECT_EQ(env["QOR_RUNTIME_ROOT"], runtime_.string());
  EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
  for (const char* removed : {"QOR_ALLOW_UNAUTHENTICATED_ENGINE", "PYTHONPATH", "QOR_X64_PYTHON", "NPU_LOCK_HELD_BY"}) {
    // count is used because indexing the map would create an empty entry, and a variable that is
    // present but empty must fail here too.
    EXPECT_FALSE(env.count(removed)) << removed;
  }

  // Set again because finding a running engine must clear the flag just as launching one does.
  reconnect_ = true;
  auto again = manager->ensure_running();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->started);
  // Reusing an engine reports no backend path, since nothing was launched, and the JSON form
  // carries the generation as null.
  EXPECT_FALSE(again->backend);
  EXPECT_EQ(again->to_json(), *json::parse(R"({"ok":true,"started":false,"url":"http://127.0.0.1:)" +
                                           std::to_string(port_) + R"(","engineBuildId":")" + build_id() +
                                           R"(","runtimeFingerprint":"no-external-runtime-v1",)"
                                           R"("runtimeRegistryGeneration":null})"));
  EXPECT_FALSE(reconnect_.load());
  // The same process still listens, so the second call started nothing.
  EXPECT_EQ(test::listening_pid(port_), pid);

  // Dropping the supervisor closes the engine's standard input, which ends it.
  manager.reset();
  EXPECT_TRUE(eventually([this] { return !engine_port_accepts(port_); }));
  // A closed port alone would not show that the process has ended, so that is waited for
  // separately.
  EXPECT_TRUE(eventually([&] { return !running(*pid); }));
}

TEST_F(BackendManagerTest, ConcurrentCallersLaunchOneEngine) {
  BackendManager manager(settings());
  std::vector<Result<EngineLaunchResult>> results(2);
  std::vector<std::thread> callers;
  // Each thread writes to its own element of a vector whose size is fixed beforehand, and the
  // results are read after both joins, so no lock is needed.
  for (auto& slot : results) callers.emplace_back([&] { slot = manager.ensure_running(); });
  for (auto& caller : callers) caller.join();
  int launched = 0;
  for (auto& outcome : results) {
    ASSERT_TRUE(outcome) << outcome.error().message;
    launched += outcome->started ? 1 : 0;
  }
  // One caller launches the engine and the other gets a successful result for the same one with
  // started false.
  EXPECT_EQ(launched, 1);
}

// In all these cases the manager has to leave the listener alone and report it. The sentence
// depends on what the listener's reply reveals.
TEST_F(BackendManagerTest, RefusesWhatHoldsThePortWithoutLaunching) {
  struct Case {
    const char* name;
    std::string status;
    int code;
    std::string message;
  };
  // Busy is shown in two ways: a state of "running" with an empty queue, and an "idle" state with
  // an item still queued. The last engine is idle, but does not offer the capability for an idle
  // shutdown and so may not be stopped.
  const Case cases[] = {
      {"unauthorized", R"({"error":"Unauthorized"})", 401, already_accepting(port_)},
      {"another application", R"({"application":"org.example.other"})", 200, already_used(port_)},
      {"older api, busy", forged_status("5", "running", "[]"), 200, stale("5")},
      {"no api version, busy", forged_status("", "idle", R"([{"status":"queued"}])"), 200, stale("unknown")},
      {"idle without idle shutdown", forged_status("5", "idle", "[]", false), 200, stale("5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each pass, which frees the port for the next case's listener.
    ForgedEngine forged(port_, c.status, c.code);
    BackendManager manager(settings());
    auto outcome = manager.ensure_running();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    // The log appears with a launch, so its absence shows that no engine was started.
    EXPECT_FALSE(fs::exists(log_path()));
    // A request without the session header would carry a suffix, so equality also shows that the
    // credential was sent.
    for (const std::string& request : forged.seen()) EXPECT_EQ(request, "GET /api/status");
  }
}

// The first manager stays in scope throughout, so its hold on the old engine's standard input is
// not what ends that engine; the second manager's requests are.
TEST_F(BackendManagerTest, AnIdleEngineOfAnotherBuildIsStoppedAndReplaced) {
  // An older build: the same engine with one more line, so its digest differs.
  fs::path older_runtime = test::make_runtime_folder(tmp_, "older/runtime");
  std::ofstream(older_runtime / "target/qorvane/app.py", std::ios::app) << "# an older build\n";
  BackendSettings older_settings = settings();
  // Only the runtime folder differs. Port, credential and log folder are shared, so the second
  // manager can find this engine and is authorized to stop it.
  older_settings.launch.resource_runtime_folder = [older_runtime] { return std::optional(older_runtime); };
  BackendManager older(std::move(older_settings));
  ASSERT_TRUE(older.ensure_running());
  pid_t older_engine = test::listening_pid(port_).value_or(0);

  BackendManager manager(settings());
  auto outcome = manager.ensure_running();
  ASSERT_TRUE(outcome) << outcome.error().message << "\n" << test::read_file(log_path());
  EXPECT_TRUE(outcome->started);
  EXPECT_EQ(outcome->engine_build_id, build_id());
  EXPECT_TRUE(eventually([&] { return !running(older_engine); }));
  // The older engine's log (shifted by the launch) shows the stop sequence in order.
  std::string older_log = test::read_file(tmp_ / "local/logs/backend.log.1");
  auto cancel = older_log.find("POST /api/analyze-cancel");
  auto shutdown = older_log.find("POST /api/shutdown");
  ASSERT_NE(cancel, std::string::npos) << older_log;
  ASSERT_NE(shutdown, std::string::npos) << older_log;
  // A running analysis is cancelled before the engine is asked to shut down.
  EXPECT_LT(cancel, shutdown);
}

// The interpreter script succeeds when its second argument is --version and exits with 1
// otherwise, so a version check passes and the engine's own start is what fails.
TEST_F(BackendManagerTest, AChildThatExitsDuringStartupIsReported) {
  runtime_ = test::make_runtime_folder(tmp_, "failing/runtime",
                                       "#!/bin/sh\nif [ \"$2\" = --version ]; then exit 0; fi\nexit 1\n");
  BackendManager manager(settings());
  auto outcome = manager.ensure_running();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "AI Qor Studio's engine exited during startup (exit code: 1). See " + log_path().string() + ".");
}

// engine_start_thread is called directly on the test's thread, so the log can be read as soon as
// it returns.
TEST_F(BackendManagerTest, AFailedStartUpStartIsWrittenToTheEngineLog) {
  // A launch whose engine speaks and dies: its words stay, the reason follows them.
  runtime_ = test::make_runtime_folder(
      tmp_, "failing/runtime", "#!/bin/sh\nif [ \"$2\" = --version ]; then exit 0; fi\necho no model >&2\nexit 1\n");
  BackendManager launched(settings());
  engine_start_thread(launched);
  // The child's error output and the supervisor's reason share one log. The child spoke before it
  // exited, so its line comes first.
  EXPECT_EQ(test::read_file(log_path()),
            "no model\n" + std::string(kEngineStartFailed) + "AI Qor Studio's engine exited during startup (exit code: 1). See " +
                log_path().string() + ".\n");

  // A start refused before any launch leaves the only line of a fresh log.
  fs::remove(log_path());
  // This folder was not created, so the start is refused before there is an interpreter to run.
  runtime_ = tmp_ / "no-runtime";
  BackendManager refused(settings());
  engine_start_thread(refused);
  EXPECT_EQ(test::read_file(log_path()),
            std::string(kEngineStartFailed) +
                "AI Qor Studio's signed generation runtime is missing. Repair or reinstall the app.\n");
}

TEST_F(BackendManagerTest, AdoptsAnEngineLeftRunningAndReplacesOneOfAnotherSelection) {
  // Stays in scope to the end of the test. Were it dropped, its engine would lose its standard
  // input and end before the next manager could adopt it.
  BackendManager earlier(settings());
  auto launched = earlier.ensure_running();
  ASSERT_TRUE(launched) << launched.error().message;
  pid_t first_engine = test::listening_pid(port_).value_or(0);

  // A later supervisor without a record adopts it: same build, same selection.
  BackendManager adopting(settings());
  auto adopted = adopting.ensure_running();
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_FALSE(adopted->started);
  // Adopting fills in the manager's identity although it launched nothing itself.
  EXPECT_TRUE(adopting.identity());
  EXPECT_EQ(test::listening_pid(port_), first_engine);

  // With another runtime selection the idle engine is asked to stop and a new one is launched.
  RuntimeLaunchCatalog changed;
  // Generation and fingerprint both differ from the empty selection the running engine was started
  // with, while the build stays the same, so the selection alone calls for the replacement.
  changed.registry_generation = 8;
  changed.fingerprint = std::string(64, 'e');
  BackendManager relaunching(settings(std::make_shared<FixedCatalog>(changed)));
  auto relaunched = relaunching.ensure_running();
  ASSERT_TRUE(relaunched) << relaunched.error().message;
  EXPECT_TRUE(relaunched->started);
  EXPECT_EQ(relaunched->runtime_fingerprint, changed.fingerprint);
  EXPECT_EQ(relaunched->runtime_registry_generation, 8u);
  EXPECT_NE(test::listening_pid(port_), first_engine);
  // The replaced engine's process must be gone too, not merely off the port.
  EXPECT_TRUE(eventually([&] { return !running(first_engine); }));

  // The restart after a runtime change stops the idle engine and launches the next one.
  auto restarted = relaunching.restart_after_runtime_change();
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_TRUE(restarted->started);
}

TEST_F(BackendManagerTest, RestartRefusesAForeignOrBusyListener) {
  {
    // The inner block ends this listener before the next one binds the same port.
    ForgedEngine forged(port_, R"({"application":"org.example.other"})");
    BackendManager manager(settings());
    EXPECT_EQ(manager.restart_after_runtime_change().error().message,
              "Port " + std::to_string(port_) + " is used by another application, so the engine could not restart.");
  }
  ForgedEngine busy(port_, forged_status("6", "running", "[]"));
  BackendManager manager(settings());
  EXPECT_EQ(manager.restart_after_runtime_change().error().message,
            "The runtime selection changed, but the engine is no longer idle. Restart the app before generating.");
  // A single status request is enough for the refusal; the manager does not keep asking until the
  // engine becomes idle.
  EXPECT_EQ(busy.seen(), std::vector<std::string>{"GET /api/status"});
}

TEST_F(BackendManagerTest, StopRequestsTurnRefusalsIntoSentences) {
  // Nothing listens: the send fails with the client's words.
  auto nothing = request_engine_shutdown(contact());
  ASSERT_FALSE(nothing);
  // Compares the start of the message only, because the rest comes from the HTTP client and may
  // vary.
  EXPECT_EQ(nothing.error().message.rfind("Could not request the idle engine restart: ", 0), 0u);
  // With no listener on the port the engine counts as gone, so the wait succeeds.
  EXPECT_TRUE(wait_for_engine_exit(contact(), 1s));

  httplib::Server server;
  server.set_keep_alive_max_count(1);
  // The body is plain text, not JSON with an error in it, so the refusal falls back to a fixed
  // sentence.
  server.Post("/api/shutdown", [](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_content("busy", "text/plain");
  });
  // Here the JSON carries an error and a request id, and both are expected in the message.
  server.Post("/api/analyze-cancel", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"Still analysing.","requestId":"0123456789abcdef0123456789abcdef"})", "application/json");
  });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", port_));
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(eventually([this] { return engine_port_accepts(port_); }));
  EXPECT_EQ(request_engine_shutdown(contact()).error().message, "The engine refused to stop.");
  EXPECT_EQ(cancel_engine_analysis(contact()).error().message,
            "Still analysing. (Request 0123456789abcdef0123456789abcdef)");
  // The server is still listening, so the wait runs through its 300 milliseconds and reports the
  // failure.
  EXPECT_EQ(wait_for_engine_exit(contact(), 300ms).error().message,
            "The idle engine did not stop in time. Restart the app before generating.");
  // The server has to stop before the join, because its thread returns only when listening ends.
  server.stop();
  thread.join();
}

// Both raw replies announce 100 bytes of body and send two, so the client gets a complete status
// line and then a body that breaks off. A 200 counts as agreement and a 409 as refusal, whichever
// request was made.
TEST(EngineStopTest, TheReplyStatusDecidesEvenWhenTheBodyIsCutShort) {
  auto session = []() -> Result<std::string> { return std::string(64, 'a'); };
  // An engine that agrees and goes away before its whole body is out has still agreed.
  forge::RawReplyServer agreed("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}");
  EngineContact agreeing{agreed.port(), session};
  EXPECT_TRUE(request_engine_shutdown(agreeing));
  EXPECT_TRUE(cancel_engine_analysis(agreeing));
  // A refusal whose body cannot be read is a refusal without the engine's words.
  forge::RawReplyServer refused("HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}");
  EngineContact refusing{refused.port(), session};
  EXPECT_EQ(request_engine_shutdown(refusing).error().message, "The engine refused to stop.");
  EXPECT_EQ(cancel_engine_analysis(refusing).error().message, "The analysis refused to stop.");
}

// Reads from fd until `marker` arrives or the deadline passes.
std::string read_until(int fd, std::string_view marker, std::chrono::seconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Returns whatever has arrived, with or without the marker, so the caller has to check for it.
  while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in steps of 100 milliseconds so that the deadline is looked at again even while
    // nothing arrives.
    if (::poll(&p, 1, 100) != 1) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means that the writing side is closed and a negative value is an error; neither will
    // bring the marker, so the wait ends early.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The Python script gives up root, with the group first because it could no longer change it
// afterwards, and then listens on the engine's port. It prints whatever a client sends, so any
// request that reached it, credential included, would show in its output.
TEST_F(BackendManagerTest, AListenerOfAnotherUserIsForeignAndNeverSeesTheCredential) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", R"(
import os, socket, sys
os.setgid(65534)
os.setuid(65534)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    if data:
        print("received", data, flush=True)
    c.close()
)",
                  std::to_string(port_)};
  options.environment = platform::Environment::current();
  options.std_output = platform::Stdio::pipe();
  auto listener = platform::Process::spawn(options);
  ASSERT_TRUE(listener) << listener.error().message;
  platform::UniqueFd out = listener->take_stdout();
  // The listener must be ready before the manager looks, or the manager would find the port free
  // and launch an engine.
  ASSERT_NE(read_until(out.get(), "ready\n", kGenerous).find("ready"), std::string::npos);

  BackendManager manager(settings());
  auto outcome = manager.ensure_running();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, already_used(port_));
  // A stop request made directly, without a manager, checks the port's owner as well.
  EXPECT_EQ(request_engine_shutdown(contact()).error().message,
            "Could not request the idle engine restart: " + already_used(port_));

  std::this_thread::sleep_for(500ms);  // time for the listener to report what it read
  // Killing the listener closes its end of the pipe, so the read below ends at once.
  ASSERT_TRUE(listener->kill());
  (void)listener->wait();
  // An empty result means that no data was received. A bare connection that sends nothing prints
  // nothing, so probing whether the port is open is allowed.
  EXPECT_EQ(read_until(out.get(), "\n", 1s), "");
  EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
}  // namespace qor::app::engine
