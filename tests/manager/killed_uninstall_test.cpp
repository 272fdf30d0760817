// The built manager killed from outside at every step of an uninstall (a build with the test hooks
// holds it there until the kill): a list straight afterwards shows the runtime in place, names the
// interrupted uninstall, or shows the runtime gone for good; a retried uninstall then ends with it
// gone whichever it was, and nothing the store does afterwards brings it back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "manager_run.hpp"
#include "platform/fd.hpp"
#include "platform/process/process.hpp"
#include "support/process_helpers.hpp"
#include "support/signed_runtime.hpp"
#include "support/tree_picture.hpp"

namespace qor::test {
namespace {

#if QOR_TEST_HOOKS

// The runtime that is uninstalled: its files share no content with the one that stays.
FixtureRuntime leaving_runtime() {
  return make_runtime({{"payload/LICENSE.txt", "leaving licence\n", false},
                       {"payload/data/weights.bin", std::string(2500, 'w'), false},
                       {"payload/python/python.exe", "#!/bin/sh\nexec true\n", true}},
                      [](formats::RuntimeManifest& m) {
                        m.runtime_id = "qor-leaving-runtime";
                        m.provides = {{"qor-leaving", "1"}};
                      });
}

// What a list shows of the runtime being uninstalled.
enum class Seen { in_place, interrupted, gone };

const char* seen_name(Seen seen) {
  switch (seen) {
    case Seen::in_place: return "in place";
    case Seen::interrupted: return "named as interrupted";
    case Seen::gone: return "gone";
  }
  return "?";
}

class KilledUninstallStore : public ManagerStoreTest {
 protected:
  void SetUp() override {
    ManagerStoreTest::SetUp();
    fresh_store();
  }

  // A store of its own with the runtime that stays and the one that leaves, both published.
  void fresh_store() {
    root_ = dir_ / ("store-" + std::to_string(++stores_));
    fs::create_directories(root_);
    published_ = publish({service_runtime(), leaving_});
    ASSERT_EQ(published_.size(), 2u);
  }

  const std::string& leaving_sha() const { return published_[1].manifest_sha256; }
  const fs::path& leaving_path() const { return published_[1].deployment_path; }
  std::string uninstall_action() const {
    return R"({"type":"uninstall","manifestSha256":)" + json_string(leaving_sha()) + "}";
  }

  // Starts the manager on action, waits until it is held at step, and kills it there.
  void kill_at(std::string_view action, const std::string& step) {
    const fs::path note = dir_ / "held";
    fs::remove(note);
    const fs::path request = dir_.write("killed-request.json", request_json(root_.native(), keys_, action, target_));
    platform::UniqueFd input(::open(request.c_str(), O_RDONLY | O_CLOEXEC));
    platform::SpawnOptions options;
    options.program = manager_program();
    options.environment = environment_;
    options.environment.set("QORVANE_TEST_HOLD_AT", step);
    options.environment.set("QORVANE_TEST_HOLD_NOTE", note.native());
    options.std_input = platform::Stdio::file(input.get());
    auto process = platform::Process::spawn(options);
    ASSERT_TRUE(process) << process.error().message;
    ASSERT_TRUE(eventually([&] { return fs::exists(note); })) << "the manager never reached " << step;
    ASSERT_TRUE(process->kill());
    auto status = process->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(status && *status) << "the killed manager did not end";
    EXPECT_EQ((**status).signal, 9);
  }

  // What a list shows of the leaving runtime; the runtime that stays must always be listed.
  Seen seen_in_list() {
    json::Value list = result_of(R"({"type":"list"})");
    const json::Array* runtimes = list.find("runtimes") ? list.find("runtimes")->if_array() : nullptr;
    const json::Array* issues = list.find("issues") ? list.find("issues")->if_array() : nullptr;
    if (!runtimes || !issues) {
      ADD_FAILURE() << "no runtimes or issues in the list";
      return Seen::gone;
    }
    bool stays = false;
    bool leaving = false;
    for (const json::Value& runtime : *runtimes) {
      stays = stays || text(runtime.find("runtimeId")) == "qor-service-windows-arm64";
      leaving = leaving || text(runtime.find("manifestSha256")) == leaving_sha();
    }
    EXPECT_TRUE(stays);
    const bool complete = list.find("catalogComplete")->if_bool() && *list.find("catalogComplete")->if_bool();
    if (leaving) {
      EXPECT_TRUE(fs::is_directory(leaving_path()));
      EXPECT_TRUE(issues->empty());
      return Seen::in_place;
    }
    const std::string interrupted = "uninstall of " + leaving_.manifest().runtime_id + "@" +
                                    leaving_.manifest().runtime_version +
                                    " was interrupted; the next change to the runtime store puts the runtime back";
    for (const json::Value& issue : *issues) {
      if (text(issue.find("message")) == interrupted) {
        EXPECT_FALSE(complete) << "a runtime held aside leaves the catalog incomplete";
        // The issue's path exists inside the store, so the desktop can redact it like any other.
        EXPECT_TRUE(fs::is_directory(text(issue.find("path"))));
        EXPECT_EQ(issues->size(), 1u);
        return Seen::interrupted;
      }
    }
    EXPECT_TRUE(issues->empty()) << issues->size() << " issues";
    EXPECT_TRUE(complete);
    return Seen::gone;
  }

  // The leaving runtime is gone, no transaction is left, and collection reclaims exactly its
  // objects; no later list brings it back.
  void expect_gone_for_good() {
    EXPECT_EQ(seen_in_list(), Seen::gone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(leaving_path())));
    for (const std::string& name : names_in(root_ / "runtime-staging")) {
      EXPECT_FALSE(name.starts_with("uninstall-") || name.starts_with("cleanup-")) << name;
    }
    std::uint64_t bytes = 0;
    for (const auto& file : leaving_.files) bytes += file.content.size();
    json::Value collected = result_of(R"({"type":"garbageCollect"})");
    EXPECT_EQ(number(collected.find("objectsRemoved")), leaving_.files.size());
    EXPECT_EQ(number(collected.find("bytesReclaimed")), bytes);
    EXPECT_EQ(seen_in_list(), Seen::gone);
  }

  FixtureRuntime leaving_ = leaving_runtime();
  std::vector<store::PublicationOutcome> published_;
  int stores_ = 0;
};

struct KillPoint {
  std::string step;  // after "uninstall."
  Seen seen;         // what a list shows straight after the kill
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.step; }

std::string kill_point_name(const ::testing::TestParamInfo<KillPoint>& info) {
  std::string name = "After_" + info.param.step;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

class KilledUninstall : public KilledUninstallStore, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledUninstall, ARetryEndsWithTheRuntimeGoneAndNothingBringsItBack) {
  kill_at(uninstall_action(), "uninstall." + GetParam().step);
  const Seen seen = seen_in_list();
  EXPECT_EQ(seen_name(seen), seen_name(GetParam().seen));
  // A list changes nothing: the second shows the same.
  EXPECT_EQ(seen_name(seen_in_list()), seen_name(seen));

  if (seen == Seen::gone) {
    // Answered as for a runtime uninstalled before.
    EXPECT_EQ(error_of(uninstall_action()),
              std::make_pair(std::string("registryFailed"),
                             "runtime registry operation failed: uninstall candidate is not in the verified catalog: " +
                                 leaving_sha()));
  } else {
    json::Value removed = result_of(uninstall_action());
    EXPECT_EQ(text(removed.find("manifestSha256")), leaving_sha());
    EXPECT_EQ(number(removed.find("retainedObjects")), leaving_.files.size());
  }
  expect_gone_for_good();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledUninstall,
                         ::testing::Values(KillPoint{"receipt", Seen::in_place},
                                           KillPoint{"transaction", Seen::in_place},
                                           KillPoint{"backup", Seen::interrupted},
                                           KillPoint{"marker", Seen::gone},
                                           KillPoint{"backup-removed", Seen::gone},
                                           KillPoint{"retired", Seen::gone},
                                           KillPoint{"cleaned", Seen::gone}),
                         kill_point_name);

TEST_F(KilledUninstallStore, EveryRunThatChangesTheStorePutsAHeldAsideRuntimeBackBeforeItsOwnChecks) {
  struct Case {
    const char* name;
    std::string action;
    bool changes_store;
  };
  const std::string zeros(64, '0');
  const std::vector<Case> cases = {
      {"rollback", R"({"type":"rollback"})", true},
      {"activate of an unknown runtime", R"({"type":"activate","manifestSha256":")" + zeros + "\"}", true},
      {"garbageCollect", R"({"type":"garbageCollect"})", true},
      {"repair of the other runtime",
       R"({"type":"repair","deploymentPath":)" + json_string(published_[0].deployment_path.native()) + "}", true},
      {"verify of the other runtime",
       R"({"type":"verify","deploymentPath":)" + json_string(published_[0].deployment_path.native()) + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    kill_at(uninstall_action(), "uninstall.backup");
    ASSERT_FALSE(fs::exists(leaving_path()));
    (void)run_action(c.action);  // its own outcome is not the point
    EXPECT_EQ(fs::is_directory(leaving_path()), c.changes_store);
    EXPECT_EQ(seen_name(seen_in_list()), seen_name(c.changes_store ? Seen::in_place : Seen::interrupted));
  }
}

#endif

}  // namespace
}  // namespace qor::test
