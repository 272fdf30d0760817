// Runtime manager runs killed in the middle of an install, from outside: by SIGKILL at named steps
// of a baseline install (the development build holds the manager there), and by the broker's
// cancel. Whatever the killed run had extracted lies in the store's runtime-staging, and the next
// run that changes the store removes it; nothing of the run is left in the temporary folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/client_connection.hpp"
#include "broker/protocol/frame.hpp"
#include "broker/protocol/manager_request.hpp"
#include "broker/socket_server.hpp"
#include "broker_fixture.hpp"
#include "core/sha256.hpp"
#include "formats/runtime/package_extract.hpp"
#include "platform/socket/local_socket.hpp"
#include "platform/process/process.hpp"
#include "memory_stream.hpp"
#include "support/portable_root.hpp"
#include "support/process_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path killed_content() { return test::binary_dir() / "devkit" / "runtime-content"; }
fs::path killed_manager() { return test::binary_dir() / "src" / "manager" / "qorruntime-manager"; }

// The extraction folders in a store's runtime-staging.
std::vector<std::string> extraction_folders(const fs::path& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store / "runtime-staging", ec)) {
    const std::string name = entry.path().filename().native();
    for (std::string_view prefix : formats::kExtractionPrefixes) {
      if (name.starts_with(prefix)) out.push_back(name);
    }
  }
  return out;
}

// The development baseline bundle as the desktop program installs it.
json::Value bundle_install_action() {
  const json::Value set = test::parse_json(test::read_file(killed_content() / "bundled-runtime-set.json"));
  json::Array order;
  for (const json::Value& package : *set.find("packages")->if_array()) order.push_back(*package.find("manifestSha256"));
  json::Object action;
  action.push_back("type", "installBaselineBundle");
  action.push_back("baselinePath", (killed_content() / *set.find("file")->if_string()).native());
  action.push_back("expectedBaselineSha256", *set.find("archiveSha256"));
  action.push_back("activationOrder", std::move(order));
  return json::Value(std::move(action));
}

json::Value typed_action(std::string_view type) {
  json::Object action;
  action.push_back("type", type);
  return json::Value(std::move(action));
}

// A store of its own, the temporary folder the manager sees, and manager runs on them.
class KilledRunStore {
 public:
  fs::path store() const { return dir_ / "store"; }
  fs::path temp() const { return dir_ / "tmp"; }

  KilledRunStore() { fs::create_directories(temp()); }

  platform::SpawnOptions manager_options(const json::Value& action, const std::string& hold_at = {}) {
    const std::string request = manager_request_text(
        build_manager_request(action, store().native(), test::read_file(killed_content() / "publisher.pub")));
    request_ = dir_.write("request-" + std::to_string(++runs_) + ".json", request);
    input_ = platform::UniqueFd(::open(request_.c_str(), O_RDONLY | O_CLOEXEC));
    platform::SpawnOptions options;
    options.program = killed_manager();
    options.environment = platform::Environment::current();
    options.environment.set("TMPDIR", temp().native());
    if (!hold_at.empty()) {
      options.environment.set("QORVANE_TEST_HOLD_AT", hold_at);
      options.environment.set("QORVANE_TEST_HOLD_NOTE", note().native());
    }
    options.std_input = platform::Stdio::file(input_.get());
    options.std_output = platform::Stdio::null();
    options.std_error = platform::Stdio::null();
    return options;
  }

  // Runs the manager to its end; its exit status.
  int run(const json::Value& action) {
    auto process = platform::Process::spawn(manager_options(action));
    EXPECT_TRUE(process) << (process ? "" : process.error().message);
    if (!process) return -1;
    auto status = process->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(test::kPatience));
    EXPECT_TRUE(status && *status) << "the manager did not end";
    return status && *status ? (**status).code : -1;
  }

  // Starts the manager, waits until it is held at step, and kills it there.
  void kill_at(const json::Value& action, const std::string& step) {
    fs::remove(note());
    auto process = platform::Process::spawn(manager_options(action, step));
    ASSERT_TRUE(process) << process.error().message;
    ASSERT_TRUE(wait_for_note()) << "the manager never reached " << step;
    ASSERT_TRUE(process->kill());
    auto status = process->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(test::kPatience));
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((**status).signal, 9);
  }

  fs::path note() const { return dir_ / "held"; }

  bool wait_for_note() const {
    const auto deadline = Clock::now() + test::kPatience;
    while (Clock::now() < deadline) {
      if (fs::exists(note())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  test::TempDir dir_;
  fs::path request_;
  platform::UniqueFd input_;
  int runs_ = 0;
};

TEST(KilledInstall, AManagerKilledAnywhereInABaselineInstallLeavesNoExtractionOnceTheNextRunIsOver) {
  // Points in the extraction, the staging of the runtimes, the publication and the activation;
  // each on a store of its own, since a finished install would not reach them again.
  const json::Value install = bundle_install_action();
  for (const std::string step : {"baseline-extract.written", "baseline-runtime.staged", "publish.objects",
                                 "publish.rename", "registry.published"}) {
    SCOPED_TRACE(step);
    KilledRunStore run;
    run.kill_at(install, step);
    EXPECT_FALSE(extraction_folders(run.store()).empty()) << "the killed run left nothing to find";
    EXPECT_TRUE(fs::is_empty(run.temp()));

    // Whatever the next run makes of the store, it sweeps first.
    (void)run.run(typed_action("garbageCollect"));
    EXPECT_EQ(extraction_folders(run.store()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(run.temp()));
  }

  // The install itself after a kill: it finishes and leaves nothing either.
  KilledRunStore run;
  run.kill_at(install, "baseline-runtime.staged");
  EXPECT_EQ(run.run(install), 0);
  EXPECT_EQ(extraction_folders(run.store()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(run.temp()));
}

TEST(KilledInstall, ALiveRunsExtractionIsLeftAloneByAnotherRunsSweep) {
  const json::Value install = bundle_install_action();
  KilledRunStore run;
  fs::remove(run.note());
  auto held = platform::Process::spawn(run.manager_options(install, "baseline-runtime.staged"));
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(run.wait_for_note());
  const std::vector<std::string> live = extraction_folders(run.store());
  ASSERT_FALSE(live.empty());
  (void)run.run(typed_action("garbageCollect"));
  EXPECT_EQ(extraction_folders(run.store()), live);
  ASSERT_TRUE(held->kill());
  ASSERT_TRUE(held->wait());
}

// The broker over the real manager, its writable store the fixture's, the volume a stand-in.
struct RealManagerBroker {
  RealManagerBroker() {
    fixture.volume->image_catalog = test::full_catalog();
    ServerConfig config{fixture.setup(), socket, std::nullopt, {}};
    config.setup.manager_path = killed_manager();
    auto digest = sha256_file(killed_manager());
    EXPECT_TRUE(digest);
    config.setup.manager_pin = digest ? digest->hex() : "";
    config.setup.publisher_key = test::read_file(killed_content() / "publisher.pub");
    writable = config.setup.writable_store_root;
    outcome = std::async(std::launch::async, [this, config = std::move(config)]() mutable {
      return run_pipe_server(std::move(config), stop, {});
    });
  }
  ~RealManagerBroker() {
    stop = true;
    outcome.wait();
  }

  test::BrokerFixture fixture;
  test::TempDir dir;
  fs::path socket = dir / "run" / "broker.sock";
  fs::path writable;
  std::atomic<bool> stop{false};
  std::future<Status> outcome;
};

// One request on a connection of its own: every frame until the broker closes it.
std::vector<json::Value> killed_round_trip(const fs::path& socket, std::string_view id, const json::Value& action) {
  const auto deadline = Clock::now() + test::kPatience;
  auto fd = platform::connect_local_socket(socket);
  while (!fd && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = platform::connect_local_socket(socket);
  }
  if (!fd) return {};
  std::atomic<bool> never{false};
  ClientConnection connection(std::move(*fd), never);
  json::Object request;
  request.push_back("format", "qor-runtime-broker-request");
  request.push_back("formatVersion", 1);
  request.push_back("requestId", id);
  request.push_back("action", action);
  EXPECT_TRUE(write_broker_frame(connection, json::to_compact(json::Value(std::move(request))), kMaxBrokerFrameBytes));
  std::vector<json::Value> payloads;
  while (auto frame = read_broker_frame(connection, kMaxBrokerFrameBytes)) {
    payloads.push_back(*test::parse_json(*frame).find("payload"));
  }
  return payloads;
}

TEST(KilledInstall, AnInstallTheBrokerCancelsLeavesNoExtractionOnceTheNextRunIsOver) {
  test::TempDir scratch;
  const fs::path note = scratch / "held";
  ::setenv("QORVANE_TEST_HOLD_AT", "extract.written", 1);
  ::setenv("QORVANE_TEST_HOLD_NOTE", note.c_str(), 1);
  RealManagerBroker broker;

  const json::Value set = test::parse_json(test::read_file(killed_content() / "bundled-runtime-set.json"));
  const json::Value& service = set.find("packages")->if_array()->front();
  const std::string name =
      *service.find("runtimeId")->if_string() + "-" + *service.find("runtimeVersion")->if_string() + ".qorruntime";
  const fs::path package = scratch / name;
  fs::copy_file(killed_content() / "packages" / name, package);
  json::Object fields;
  fields.push_back("type", "install");
  fields.push_back("packagePath", package.native());
  fields.push_back("expectedManifestSha256", *service.find("manifestSha256"));
  const json::Value install(std::move(fields));

  auto installing = std::async(std::launch::async, [&] { return killed_round_trip(broker.socket, "i1", install); });
  const auto deadline = Clock::now() + test::kPatience;
  while (!fs::exists(note) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(note)) << "the install never extracted";
  EXPECT_EQ(extraction_folders(broker.writable).size(), 1u);

  json::Object cancel;
  cancel.push_back("type", "cancelOperation");
  cancel.push_back("targetRequestId", "i1");
  const auto cancelled = killed_round_trip(broker.socket, "c1", json::Value(std::move(cancel)));
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(*cancelled[0].find("result")->find("ok"), json::Value(true));
  const auto replies = installing.get();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(*replies.back().find("message"), json::Value("runtime manager returned no terminal message"));
  EXPECT_EQ(extraction_folders(broker.writable).size(), 1u);

  // The install asked again: its run sweeps first, then installs and removes its own.
  ::unsetenv("QORVANE_TEST_HOLD_AT");
  ::unsetenv("QORVANE_TEST_HOLD_NOTE");
  const auto again = killed_round_trip(broker.socket, "i2", install);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(*again.back().find("type"), json::Value("result")) << json::to_compact(again.back());
  EXPECT_EQ(extraction_folders(broker.writable), std::vector<std::string>{});
}

}  // namespace
}  // namespace qor::broker
