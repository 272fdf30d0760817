/*
 * Pins down which operations may overlap and which sentence a refused caller reads. A scene joins
 * a coordinator to a fake runtime client and a reconnect flag; `start` puts something in progress
 * and keeps its grant in the scene, then `ask` makes a request and turns the outcome into text to
 * compare. The tests go from single conflicts to the precedence between several, the end of
 * grants, broken locks and finally competing threads. Grants end by release or destruction, so how
 * long a grant object lives decides what the next request is told.
 */
#include "app/shell/operation_coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/error_text.hpp"

namespace qor::app::shell {
namespace {

constexpr const char* kGranted = "granted";

// The sentences the user reads, written out here so that a changed sentence fails a test.
constexpr std::string_view kBusy = "Another model or runtime maintenance operation is active.";
constexpr std::string_view kPending = "A generation is being submitted. Wait for its queue status.";
constexpr std::string_view kModelBlocks =
    "Model maintenance is active. Wait for it to finish before starting a generation.";
constexpr std::string_view kRuntimeBlocks =
    "Runtime maintenance is active. Wait for it to finish before starting a generation.";
constexpr std::string_view kSecondSubmission = "Another generation request is still being submitted.";
constexpr std::string_view kNotReconnected =
    "The runtime selection changed, but the engine has not reconnected yet. Restart the app before generating.";
constexpr std::string_view kModelFinishing = "A model install or removal is still finishing.";
constexpr std::string_view kRuntimeFinishing = "A runtime operation is still finishing.";
constexpr std::string_view kUnavailable = "The operation coordinator is unavailable.";
constexpr std::string_view kPoisoned = "The model operation lock was poisoned.";

// The runtime client's answers, set by the test.
struct FakeRuntime final : RuntimeOperationFlags {
  std::atomic<bool> changing{false};
  std::atomic<bool> registered{false};
  bool runtime_maintenance_active() const override { return changing; }
  bool runtime_operation_active() const override { return registered; }
};

// A coordinator with test-controlled runtime answers and engine-reconnect flag, and whatever
// grants the test puts in place.
struct Scene {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::atomic<bool> reconnect{false};
  // Takes links to the two members above, so they must be declared before it. The grants below are
  // declared after it and so are destroyed first, while the coordinator they report back to still
  // exists.
  OperationCoordinator coordinator{CoordinatorLinks{runtime, &reconnect}};
  std::optional<ModelMaintenanceGrant> model_grant;
  std::optional<RuntimeMaintenanceGrant> runtime_grant;
  std::optional<SubmissionGrant> submission;
};

enum class Running { nothing, model, runtime_reading, runtime_changing, submission, reconnect };
enum class Request { model, runtime_reading, runtime_changing, submission, close };

// A failed ASSERT leaves only this function, not the calling test, which then goes on with nothing
// started.
void start(Scene& s, Running what) {
  switch (what) {
    case Running::nothing: return;
    case Running::model: {
      auto grant = s.coordinator.acquire_model_maintenance();
      ASSERT_TRUE(grant);
      // Moved into the scene so that the operation outlasts this call; left in the local, it would
      // end on return.
      s.model_grant.emplace(std::move(grant).value());
      return;
    }
    case Running::runtime_reading:
    case Running::runtime_changing: {
      auto grant = s.coordinator.acquire_runtime_maintenance(what == Running::runtime_changing);
      ASSERT_TRUE(grant);
      s.runtime_grant.emplace(std::move(grant).value());
      return;
    }
    case Running::submission: {
      auto grant = s.coordinator.admit_generation_submission();
      ASSERT_TRUE(grant);
      s.submission.emplace(std::move(grant).value());
      return;
    }
    case Running::reconnect: s.reconnect = true; return;
  }
}

// "granted" (or "allowed" for closing), or the refusal sentence. Grants are released at once.
std::string ask(Scene& s, Request what) {
  // Takes the result by value, so a grant inside it dies with the call and the same question can
  // be asked again.
  auto outcome = [](auto result) { return result ? std::string(kGranted) : test::text_of(result); };
  switch (what) {
    case Request::model: return outcome(s.coordinator.acquire_model_maintenance());
    case Request::runtime_reading: return outcome(s.coordinator.acquire_runtime_maintenance(false));
    case Request::runtime_changing: return outcome(s.coordinator.acquire_runtime_maintenance(true));
    case Request::submission: return outcome(s.coordinator.admit_generation_submission());
    case Request::close: return s.coordinator.close_block_reason().value_or("allowed");
  }
  return "?";
}

TEST(OperationCoordinator, GrantsOrRefusesEachRequestByWhatIsRunning) {
  const std::string busy(kBusy), pending(kPending);
  const std::vector<Running> columns = {Running::nothing,          Running::model,      Running::runtime_reading,
                                        Running::runtime_changing, Running::submission, Running::reconnect};
  struct Row {
    Request request;
    std::vector<std::string> expected;  // one per column
  };
  // The submission column shows the one overlap that is allowed: reading maintenance is granted
  // during a submission, while model and changing runtime maintenance get the pending sentence.
  // The submission row agrees from the other side, granted under runtime_reading and refused under
  // runtime_changing. The reconnect column stops submissions alone.
  const std::vector<Row> rows = {
      {Request::model, {kGranted, busy, busy, busy, pending, kGranted}},
      {Request::runtime_reading, {kGranted, busy, busy, busy, kGranted, kGranted}},
      {Request::runtime_changing, {kGranted, busy, busy, busy, pending, kGranted}},
      {Request::submission,
       {kGranted, std::string(kModelBlocks), kGranted, std::string(kRuntimeBlocks), std::string(kSecondSubmission),
        std::string(kNotReconnected)}},
      {Request::close,
       {"allowed", std::string(kModelFinishing), std::string(kRuntimeFinishing), std::string(kRuntimeFinishing),
        "allowed", "allowed"}},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // A new scene for each cell, so no grant from an earlier column can influence the answer.
      Scene s;
      start(s, columns[c]);
      EXPECT_EQ(ask(s, rows[r].request), rows[r].expected[c]) << "row " << r << ", column " << c;
      // Asking changed nothing: the same answer again.
      EXPECT_EQ(ask(s, rows[r].request), rows[r].expected[c]) << "row " << r << ", column " << c << " again";
    }
  }
}

TEST(OperationCoordinator, PrecedenceFollowsTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::vector<Running> running;
    bool runtime_changing_registered;
    Request request;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"reconnect before model maintenance", {Running::model, Running::reconnect}, false, Request::submission,
       kNotReconnected},
      {"model maintenance before a changing runtime operation", {Running::model}, true, Request::submission,
       kModelBlocks},
      {"runtime maintenance before another submission", {Running::submission}, true, Request::submission,
       kRuntimeBlocks},
      {"maintenance before a pending submission",
       {Running::submission, Running::runtime_reading},
       false,
       Request::model,
       kBusy},
      {"maintenance before a pending submission, changing",
       {Running::submission, Running::runtime_reading},
       false,
       Request::runtime_changing,
       kBusy},
  };
  for (const Case& c : cases) {
    Scene s;
    for (Running r : c.running) start(s, r);
    // Set after the starts: with `changing` already true, the case that begins with a submission
    // could not obtain its grant.
    s.runtime->changing = c.runtime_changing_registered;
    EXPECT_EQ(ask(s, c.request), c.expected) << c.name;
  }
}

TEST(OperationCoordinator, AsksTheRuntimeClientAboutOperationsWithoutMaintenance) {
  Scene s;
  // A reading operation: neither flag.
  EXPECT_EQ(ask(s, Request::submission), kGranted);
  EXPECT_EQ(ask(s, Request::close), "allowed");
  // Registered and changing runtimes: blocks a submission and closing.
  s.runtime->changing = true;
  s.runtime->registered = true;
  EXPECT_EQ(ask(s, Request::submission), kRuntimeBlocks);
  EXPECT_EQ(ask(s, Request::close), kRuntimeFinishing);
  // Registered, only reading: a submission goes through, closing is still blocked.
  s.runtime->changing = false;
  // `registered` stays true here, which is enough to keep closing blocked, while submissions
  // depend on `changing`.
  EXPECT_EQ(ask(s, Request::submission), kGranted);
  EXPECT_EQ(ask(s, Request::close), kRuntimeFinishing);
  // Maintenance grants are the coordinator's alone.
  EXPECT_EQ(ask(s, Request::model), kGranted);
}

TEST(OperationCoordinator, GrantsEndWhenReleased) {
  Scene s;
  auto model = s.coordinator.acquire_model_maintenance();
  ASSERT_TRUE(model);
  EXPECT_EQ(ask(s, Request::runtime_changing), kBusy);
  model->release();
  model->release();  // once only
  EXPECT_EQ(ask(s, Request::runtime_changing), kGranted);
  EXPECT_EQ(ask(s, Request::close), "allowed");

  auto first = s.coordinator.admit_generation_submission();
  ASSERT_TRUE(first);
  EXPECT_EQ(ask(s, Request::submission), kSecondSubmission);
  first->release();
  first->release();  // once only
  EXPECT_EQ(ask(s, Request::submission), kGranted);

  {
    auto grant = s.coordinator.acquire_runtime_maintenance(true);
    ASSERT_TRUE(grant);
    // The hold travels with the move: it is still in force on the next line and ends when `moved`
    // leaves the block.
    RuntimeMaintenanceGrant moved = std::move(grant).value();
    EXPECT_EQ(ask(s, Request::submission), kRuntimeBlocks);
  }
  EXPECT_EQ(ask(s, Request::submission), kGranted);
  EXPECT_EQ(ask(s, Request::close), "allowed");
}

TEST(OperationCoordinator, BrokenCoordinatorLockRefusesEverythingButStillGuardsClosing) {
  Scene s;
  // Taken before the lock breaks, since afterwards no maintenance would be granted.
  start(s, Running::runtime_reading);
  s.coordinator.mark_coordinator_lock_broken();
  for (Request r : {Request::model, Request::runtime_reading, Request::runtime_changing, Request::submission}) {
    EXPECT_EQ(ask(s, r), kUnavailable);
  }
  // The release cannot clear the field: the runtime operation still counts as finishing.
  s.runtime_grant.reset();
  EXPECT_EQ(ask(s, Request::close), kRuntimeFinishing);
  // The reconnect flag and the runtime client are not asked first.
  s.reconnect = true;
  // With a working lock this would be the reconnect sentence; the lock is checked ahead of it.
  EXPECT_EQ(ask(s, Request::submission), kUnavailable);
}

TEST(OperationCoordinator, BrokenModelOperationLockRollsBackAndKeepsItsField) {
  {
    Scene s;
    // Model maintenance needs two records, the coordinator's grant and the model operation field.
    // With the second one broken, the request must fail and give back the first, or later requests
    // would read as busy.
    s.coordinator.mark_model_operation_lock_broken();
    EXPECT_EQ(ask(s, Request::model), kPoisoned);
    // Rolled back: nothing else is held up.
    EXPECT_EQ(ask(s, Request::runtime_changing), kGranted);
    EXPECT_EQ(ask(s, Request::submission), kGranted);
    EXPECT_EQ(ask(s, Request::close), "allowed");
  }
  {
    Scene s;
    start(s, Running::model);
    s.coordinator.mark_model_operation_lock_broken();
    s.model_grant.reset();
    // The coordinator's own grant ended; the model operation field stays set.
    EXPECT_EQ(ask(s, Request::runtime_reading), kGranted);
    // Closing goes by the model operation field rather than the grant, so it remains blocked
    // although new maintenance is already possible.
    EXPECT_EQ(ask(s, Request::close), kModelFinishing);
  }
  {
    // Model maintenance granted, then the coordinator lock breaks: the release clears the
    // model operation but not the grant.
    Scene s;
    start(s, Running::model);
    s.coordinator.mark_coordinator_lock_broken();
    s.model_grant.reset();
    // The mirror image: the field is cleared, so closing is allowed even though the grant remains.
    // A leftover runtime grant, by contrast, keeps closing blocked, as the broken coordinator lock
    // test above shows.
    EXPECT_EQ(ask(s, Request::close), "allowed");
    EXPECT_EQ(ask(s, Request::model), kUnavailable);
  }
}

TEST(OperationCoordinator, ConcurrentCallersNeverHoldTwoMaintenanceGrants) {
  OperationCoordinator coordinator;
  std::atomic<int> holders{0}, most{0}, granted{0};
  auto note = [&] {
    int now = ++holders;
    int seen = most.load();
    // A failed exchange reloads `seen`, so the loop ends once the peak is stored or another thread
    // has stored one at least as high. With `seen` 0 and `now` 1 it stores 1; an overlapping
    // holder would bring 2.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++granted;
    // Yields while still counted as a holder, giving another thread the chance to overlap if
    // exclusion failed.
    std::this_thread::yield();
    --holders;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Threads 0 and 2
    // ask for model maintenance, thread 1 for changing and thread 3 for reading runtime
    // maintenance.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          // The grant belongs to the `if` statement, so it is held until `note` returns.
          if (auto grant = coordinator.acquire_model_maintenance()) note();
        } else if (auto grant = coordinator.acquire_runtime_maintenance(t == 1)) {
          note();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(granted.load(), 0);
  // The threads have joined and their grants are gone, so nothing may remain to block closing.
  EXPECT_EQ(coordinator.close_block_reason(), std::nullopt);
}

}  // namespace
}  // namespace qor::app::shell
