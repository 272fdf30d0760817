// Serving one request: a client action as one streamed manager run, the catalog made stale before
// a change and refreshed after it, the cancellation control path and its same-user rule, the
// package paths a client may name, and what a broker start verifies.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/active_manager.hpp"
#include "broker/dispatch.hpp"
#include "broker/runtime_catalog.hpp"
#include "broker_fixture.hpp"
#include "memory_stream.hpp"
#include "support/process_helpers.hpp"

namespace qor::broker {
namespace {

using test::BrokerFixture;

// Each test starts a broker state over a fixture's scripted manager, passes one request at a time
// to handle_request, and reads back the frames from a stream in memory. A test then compares up to
// four traces of the request: the returned status, the payloads the client got, the ordered list
// of manager runs, and the state of the cached catalog and its checkpoint. The order of runs
// matters most, since it shows whether a catalog was built before the action, after it or not at
// all. Requests come from this process's own user unless a test passes other credentials.
platform::PeerCredentials this_process() { return {::getpid(), ::getuid(), ::getgid(), {}}; }

BrokerRequest request_of(std::string id, json::Object action) {
  auto request = BrokerRequest::create(std::move(id), std::move(action));
  EXPECT_TRUE(request) << request.error().message;
  return *request;
}

json::Object action_of(std::string type) {
  json::Object action;
  action.push_back("type", std::move(type));
  return action;
}

// The two fields are judged apart. A manager's refusal arrives as a payload with a successful
// outcome, while a request the broker turns down has a failed outcome and may have no payload.
struct Served {
  Status outcome;
  std::vector<json::Value> payloads;
};

// The request is handled to its end before any frame is decoded, and frames are collected even
// when the outcome is a failure. Each frame must carry the id of the request it answers.
Served serve(BrokerState& state, const BrokerRequest& request, const platform::PeerCredentials& peer = this_process()) {
  test::MemoryStream client;
  Served served{handle_request(state, request, client, peer), {}};
  for (const std::string& frame : client.frames()) {
    const json::Value message = test::parse_json(frame);
    EXPECT_EQ(*message.find("requestId"), json::Value(request.request_id));
    served.payloads.push_back(*message.find("payload"));
  }
  return served;
}

std::string result_line(std::string_view who) {
  json::Object result;
  result.push_back("who", who);
  return test::message_line(manager_result_message(std::move(result)));
}

// The temporary that holds the lock lives until the end of the return expression, so the catalog
// is tested while locked.
bool cache_present(BrokerState& state) { return static_cast<bool>(**state.cached_catalog.lock()); }

TEST(BrokerDispatch, TheRefreshIdStaysWithinTheRequestIdRule) {
  EXPECT_EQ(refresh_request_id("r1"), "r1-refresh");
  // The suffix "-refresh" has 8 characters, so an id of 64 keeps its first 56 and the result is
  // again 64 long. A short id such as "r1" is kept whole.
  const std::string longest(64, 'a');
  EXPECT_EQ(refresh_request_id(longest), std::string(56, 'a') + "-refresh");
  EXPECT_TRUE(validate_request_id(refresh_request_id(longest)));
  EXPECT_TRUE(is_mutating_action("garbageCollect"));
  EXPECT_FALSE(is_mutating_action("verify"));
  EXPECT_FALSE(is_mutating_action("inspectPackage"));
}

TEST(BrokerDispatch, AMutatingActionWithA64CharacterIdGetsTheManagersResultAfterARefresh) {
  BrokerFixture fixture;
  auto record = fixture.with_checkpoint();
  fixture.answer("activate", "writable", test::progress_line("activate") + result_line("activated"));
  auto state = fixture.start();
  json::Object action = action_of("activate");
  action.push_back("manifestSha256", std::string(64, 'c'));
  // An id of full length makes the refresh after the action depend on the shortened refresh id;
  // appending the suffix to all 64 characters would give 72.
  const Served served = serve(*state, request_of(std::string(64, 'x'), action));
  ASSERT_TRUE(served.outcome) << served.outcome.error().message;
  // The client sees the action's own progress and result and nothing of the two list runs that
  // follow.
  ASSERT_EQ(served.payloads.size(), 2u);
  EXPECT_EQ(*served.payloads[0].find("operation"), json::Value("activate"));
  EXPECT_EQ(*served.payloads[1].find("result")->find("who"), json::Value("activated"));
  // Made stale before the run, refreshed and checkpointed after it.
  EXPECT_EQ(fixture.runs(), (std::vector<std::string>{"activate", "list", "list"}));
  EXPECT_EQ(record->invalidations, 1);
  EXPECT_EQ(record->builds, 1);
  EXPECT_TRUE(cache_present(*state));
}

TEST(BrokerDispatch, AMutatingActionTheManagerRefusesDropsTheCatalogWithoutARefresh) {
  BrokerFixture fixture;
  auto record = fixture.with_checkpoint();
  // The scripted manager writes a terminal error message and then exits with status 1.
  fixture.answer("uninstall", "writable",
                 test::message_line(test::parse_json(
                     R"({"format":"qorruntime-manager-message","formatVersion":1,"type":"error","code":"runtimeInUse","message":"in use"})")),
                 1);
  auto state = fixture.start();
  ASSERT_TRUE(warm_up_catalog(*state));
  ASSERT_TRUE(record->stored);
  const Served served = serve(*state, request_of("u1", action_of("uninstall")));
  // The refusal reached the client as a payload, so the request counts as served although the
  // manager exited with 1.
  ASSERT_TRUE(served.outcome);
  ASSERT_EQ(served.payloads.size(), 1u);
  EXPECT_EQ(*served.payloads[0].find("code"), json::Value("runtimeInUse"));
  // Building the catalog takes two list runs, both from the warm-up here. No list follows
  // uninstall, so the catalog stays dropped.
  EXPECT_EQ(fixture.runs(), (std::vector<std::string>{"list", "list", "uninstall"}));
  EXPECT_FALSE(cache_present(*state));
  EXPECT_FALSE(record->stored);
  EXPECT_FALSE(**state->catalog_checkpointed.lock());
}

TEST(BrokerDispatch, AReadingActionKeepsTheCatalogAndTheCheckpoint) {
  BrokerFixture fixture;
  auto record = fixture.with_checkpoint();
  fixture.answer("verify", "writable", result_line("verified"));
  auto state = fixture.start();
  ASSERT_TRUE(warm_up_catalog(*state));
  ASSERT_TRUE(serve(*state, request_of("v1", action_of("verify"))).outcome);
  EXPECT_EQ(record->invalidations, 0);
  EXPECT_TRUE(cache_present(*state));
  // Two list runs from the warm-up and the verify itself; a refresh would have added more.
  EXPECT_EQ(fixture.runs().size(), 3u);
}

TEST(BrokerDispatch, ACancellationIsNeverServedAsAnOrdinaryRequest) {
  BrokerFixture fixture;
  auto state = fixture.start();
  json::Object cancel = action_of("cancelOperation");
  cancel.push_back("targetRequestId", "r1");
  const Served served = serve(*state, request_of("c1", cancel));
  ASSERT_FALSE(served.outcome);
  EXPECT_EQ(served.outcome.error().message, "cancellation must use the broker control path");
  EXPECT_TRUE(served.payloads.empty());
}

TEST(BrokerDispatch, OnlyTheUserWhoAskedCanCancelARun) {
  BrokerFixture fixture;
  // The manager reports progress and then sleeps, so the run stays active without a terminal
  // message while the cancellations are tried.
  fixture.answer("verify", "writable", test::progress_line("verify"));
  fixture.then_run("verify", "writable", "sleep 60\n");
  auto state = fixture.start();
  const platform::PeerCredentials asker{::getpid(), 4242, 4242, {}};
  auto running = std::async(std::launch::async, [&] { return serve(*state, request_of("v1", action_of("verify")), asker); });
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  // A cancellation sent before the run is recorded as active would find nothing to cancel, so the
  // test polls for the record, for no longer than kPatience.
  while (!*active_manager_record(state->host.active_manager) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The fallback is the opposite of the expected value, so a call that fails with an error cannot
  // pass for a plain "not cancelled". First the id is wrong, then the user, and only the third
  // call matches both.
  EXPECT_EQ(cancel_manager_operation(*state, "v2", 4242).value_or(true), false);
  EXPECT_EQ(cancel_manager_operation(*state, "v1", 4243).value_or(true), false);
  EXPECT_EQ(cancel_manager_operation(*state, "v1", 4242).value_or(false), true);
  const Served served = running.get();
  ASSERT_FALSE(served.outcome);
  EXPECT_EQ(served.outcome.error().message, "runtime manager returned no terminal message");
  // The run has ended by now, since get() waited for it, so even the right id and user find
  // nothing to cancel.
  EXPECT_EQ(cancel_manager_operation(*state, "v1", 4242).value_or(true), false);
}

TEST(BrokerDispatch, AClientCanOnlyNameAPackageItCanReadItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: judging a path by another user's rights";
  BrokerFixture fixture;
  fixture.answer("inspectPackage", "writable", result_line("inspected"));
  test::TempDir packages;
  // The folder is opened to everyone below, which leaves the file's own mode to decide: 0600 shuts
  // out user 4242, 0644 lets it read.
  const auto secret = packages.write("secret.qorruntime", "zip");
  ::chmod(secret.c_str(), 0600);
  ::chmod(packages.path().c_str(), 0755);
  const auto shared = packages.write("shared.qorruntime", "zip");
  ::chmod(shared.c_str(), 0644);
  auto state = fixture.start();
  ASSERT_TRUE(warm_up_catalog(*state));
  // The process id is this root process's own, but the user and group are 4242, so a refusal must
  // come from the credentials passed in and not from the broker's own rights.
  const platform::PeerCredentials user{::getpid(), 4242, 4242, {}};

  json::Object install = action_of("install");
  install.push_back("packagePath", secret.string());
  install.push_back("expectedManifestSha256", std::string(64, 'a'));
  const Served refused = serve(*state, request_of("i1", install), user);
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message,
            "runtime-broker clients may only name packages they can read: " + secret.string());
  EXPECT_TRUE(cache_present(*state));  // refused before anything was made stale

  json::Object inspect = action_of("inspectPackage");
  inspect.push_back("packagePath", shared.string());
  EXPECT_TRUE(serve(*state, request_of("p1", inspect), user).outcome);
  // Replaces the path already in the action; push_back is for adding a new key.
  inspect.insert_or_assign("packagePath", secret.string());
  EXPECT_TRUE(serve(*state, request_of("p2", inspect), this_process()).outcome);  // root may read it
  // The warm-up's two list runs and the two inspections; the refused install never started a
  // manager.
  EXPECT_EQ(fixture.runs(), (std::vector<std::string>{"list", "list", "inspectPackage", "inspectPackage"}));
}

TEST(BrokerDispatch, AStartFailsOnTheManagerPinTheVolumeAndTheImageCatalog) {
  {
    // Each failing case has a fixture of its own with one thing changed, so the message can be
    // traced to that one cause.
    BrokerFixture fixture;
    broker::BrokerSetup setup = fixture.setup();
    setup.manager_pin = std::string(64, '0');
    auto state = BrokerState::start(setup);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "runtime manager identity does not match the broker pin");
  }
  {
    BrokerFixture fixture;
    fixture.volume->volume_failure = "Runtime VHDX size does not match its signed manifest.";
    auto state = BrokerState::start(fixture.setup());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "Runtime VHDX size does not match its signed manifest.");
  }
  {
    BrokerFixture fixture;
    fixture.volume->catalog_failure = "Could not read image-bound runtime catalog: I/O error";
    auto state = BrokerState::start(fixture.setup());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "Could not read image-bound runtime catalog: I/O error");
  }
  BrokerFixture fixture;
  broker::BrokerSetup setup = fixture.setup();
  // Unlike the three cases above, a checkpoint that cannot be opened does not stop the start: the
  // broker runs without one and reports the reason as a diagnostic.
  setup.open_checkpoint = [](const std::filesystem::path&, const CheckpointIdentities&)
      -> Result<std::unique_ptr<RestartCheckpoint>> { return fail("Could not create Runtime Broker state: denied"); };
  auto state = BrokerState::start(setup);
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->checkpoint);
  EXPECT_EQ(fixture.diagnostics->taken(),
            (std::vector<std::string>{"Runtime Broker restart checkpoint is unavailable: Could not create Runtime Broker state: denied"}));
}

}  // namespace
}  // namespace qor::broker
