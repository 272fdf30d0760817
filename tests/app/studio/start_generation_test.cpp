// start_generation against a forged engine: what reaches the generate route, one submission at a
// time, and the submission mark cleared after a reply, a failure and a time-out alike.
#include "app/studio/start_generation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/engine/test_servers.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "support/fixture_lora_library.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::studio {
namespace {

using namespace std::chrono_literals;

// The first test compares the shell's payload with this text byte for byte. It is compact and its
// two keys are already in sorted order, so the comparison holds whether the reply is copied or
// encoded again that way.
constexpr const char* kQueued = R"({"accepted":true,"queueItemIds":["item-1"]})";
// The keys are out of sorted order at both levels, and scale is the integer 1. The body expected
// in the first test therefore shows both the reordering and how the number is written after the
// check.
constexpr const char* kWithLora =
    R"({"request":{"prompt":"dunes","model":"qor-sketch","imageCount":2,"loras":[{"useTrigger":true,)"
    R"("scale":1,"loraId":"ink-wash","installationId":"ink-wash-1"}]}})";

// Holds generate requests until opened; tells when one has arrived.
class Gate {
 public:
  // Called from the forged server's handler, so it blocks that request and not the test. Once the
  // gate is open the wait returns at once, and later requests pass straight through.
  void hold() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Sent with the mutex still held. A test woken in wait_arrived goes on only after the wait
    // below has released the mutex, so by then this request is parked or already passing.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // The count covers all arrivals since the gate was made, not those now waiting. It returns false
  // after 60 seconds, so a request that never comes fails the test instead of hanging it.
  bool wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return arrived_ >= count; });
  }
  // Opening is final, since nothing sets open_ back to false.
  void open() {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a holder which has just found open_ false cannot miss the
    // notification before it goes to sleep.
    open_ = true;
    changed_.notify_all();
  }
  // A test that returns early, or never opens the gate itself, still frees its held handlers here.
  ~Gate() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The tests drive start_generation either through the shell's router or directly, against three
// forged routes: the registry, generate and the queue retry. The atomic flags choose how the
// routes behave and may be switched in the middle of a test. Every services() call shares one
// coordinator, so a submission mark left behind by one call would show in the next.
class StartGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.server().Get("/api/models", [this](const httplib::Request&, httplib::Response& res) {
      // Status 500 with a body that is not JSON makes the registry fetch itself fail, which is a
      // different path from a registry that is read and then refuses the request.
      if (registry_unreadable_) {
        res.status = 500;
        res.set_content("not json", "text/plain");
        return;
      }
      res.set_content(json::to_compact(test::fixture_registry()), "application/json");
    });
    engine_.server().Post("/api/generate", [this](const httplib::Request&, httplib::Response& res) {
      // Holding comes before the refusal check, so generate_refused_ is read only once the gate
      // has opened.
      if (hold_generate_) gate_.hold();
      if (generate_refused_) {
        res.status = 503;
        res.set_content(R"({"error":"The engine queue is full."})", "application/json");
        return;
      }
      res.set_content(kQueued, "application/json");
    });
    engine_.server().Post("/api/retry-recovered-queue", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"retried":0})", "application/json");
    });
  }

  // Without an argument no override is set and the link keeps its own time-outs. Only the time-out
  // test passes a value.
  std::shared_ptr<const engine::EngineLink> link(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return std::make_shared<engine::EngineLink>(
        engine::EngineLinkOptions{.base_address = engine_.base(),
                                  .credential = [] { return Result<std::string>(std::string(64, 'c')); },
                                  .timeout_override = timeout});
  }
  // Each call builds a new link, but the coordinator and the LoRA library are the fixture's own.
  // State therefore carries over between submissions, while the time-out can differ.
  GenerationServices services(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return {link(timeout), &coordinator_, library_};
  }
  // Gives "METHOD target" in the order the engine lists its requests, so one comparison checks the
  // routes, their order and that nothing else was sent.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& seen : engine_.seen()) out.push_back(seen.method + " " + seen.target);
    return out;
  }
  // The mark is clear when a new submission is admitted.
  bool mark_clear() { return coordinator_.admit_generation_submission().has_value(); }

  engine::forge::ForgedEngine engine_;
  // The flags are atomic because the test thread writes them while the server's handlers read them
  // on other threads.
  std::atomic<bool> hold_generate_{false};
  std::atomic<bool> generate_refused_{false};
  std::atomic<bool> registry_unreadable_{false};
  Gate gate_;  // opened before the engine stops, so no held request outlives the test
  shell::OperationCoordinator coordinator_;
  // Kept as the concrete fixture type so that a test can set on_inspect after services() has
  // already handed the library out.
  std::shared_ptr<test::FixtureLoraLibrary> library_ = std::make_shared<test::FixtureLoraLibrary>();
};

TEST_F(StartGenerationTest, AValidRequestWithOneLoraReachesTheGenerateRoute) {
  testhooks::FakeShell shell;
  shell.accept_any_answers();  // the forged generate route keeps to no record
  ASSERT_TRUE(install_generation_commands(shell.router(), services()));
  shell::Reply reply = shell.invoke("start_generation", kWithLora);
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, kQueued);  // the engine's reply, unchanged

  // The registry is read first, then the completed request is posted. The prompt stays "dunes"
  // although useTrigger is true: the trigger words travel only in the _resolvedLoras record, and
  // authoredPrompt repeats the prompt as written.
  auto seen = engine_.seen();
  ASSERT_EQ(targets(), (std::vector<std::string>{"GET /api/models", "POST /api/generate"}));
  EXPECT_EQ(seen[0].body, "");
  // Compact with sorted keys; the selection stays as sent, its record carries the strength as a float.
  EXPECT_EQ(seen[1].body,
            R"({"_resolvedLoras":[{"compatibleModel":{"graphFingerprint":")" + std::string(test::kSketchFingerprint) +
                R"(","id":"qor-sketch","loraContractId":"stand-in-lora-contract-v1"},"displayName":"Ink Wash",)"
                R"("factorCount":4,"installationId":"ink-wash-1","loraId":"ink-wash","loraVersion":"1.2.0",)"
                R"("manifestSha256":")" + std::string(test::kInkWashSha256) +
                R"(","packageFileName":"ink-wash-1.2.0.qorlora","publisherKeyId":"publisher-one","rankClass":16,)"
                R"("runtime":{"id":"qor-torch-media","version":"1"},"scale":1.0,"triggers":["inkwash style","sumi"],)"
                R"("useTrigger":true}],"authoredPrompt":"dunes","imageCount":2,"loras":[{"installationId":"ink-wash-1",)"
                R"("loraId":"ink-wash","scale":1,"useTrigger":true}],"model":"qor-sketch","prompt":"dunes"})");
  EXPECT_TRUE(mark_clear());
}

TEST_F(StartGenerationTest, ASecondSubmissionIsRefusedWhileTheFirstIsInFlight) {
  testhooks::FakeShell shell;
  shell.accept_any_answers();  // the forged generate route keeps to no record
  ASSERT_TRUE(install_generation_commands(shell.router(), services()));
  hold_generate_ = true;
  // The call blocks until the engine answers, so it needs a thread of its own while this one
  // submits again.
  auto first = std::async(std::launch::async, [&] { return shell.invoke("start_generation", kWithLora); });
  // Waiting until the request is inside the generate route proves that the first submission holds
  // the mark. Without it the second call could win the race and be the one admitted.
  ASSERT_TRUE(gate_.wait_arrived(1));

  shell::Reply second = shell.invoke("start_generation", kWithLora);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.payload, "Another generation request is still being submitted.");
  // The queue's own retry is not gated by the mark.
  shell::Reply retried = shell.invoke("retry_recovered_queue");
  EXPECT_TRUE(retried.ok);
  EXPECT_EQ(retried.payload, R"({"retried":0})");

  gate_.open();
  // Getting the result also waits for the reply, so the generate request is finished before the
  // engine's list is read.
  shell::Reply answered = first.get();
  ASSERT_TRUE(answered.ok) << answered.payload;
  // The refused submission sent nothing.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/models", "POST /api/retry-recovered-queue",
                                                 "POST /api/generate"}));
  // The retry stands at index 1 because the held generate request is listed only after its handler
  // ends, although it arrived earlier. Invoked without arguments, the retry still posts an empty
  // JSON object.
  EXPECT_EQ(engine_.seen()[1].body, "{}");

  // hold_generate_ is still true here; the submission gets through because the gate stays open.
  shell::Reply third = shell.invoke("start_generation", kWithLora);
  EXPECT_TRUE(third.ok) << third.payload;
}

TEST_F(StartGenerationTest, TheMarkIsClearedOnEveryPath) {
  const std::string request = R"({"model":"qor-sketch","loras":[{"installationId":"ink-wash-1","loraId":"ink-wash",)"
                              R"("scale":0.5,"useTrigger":false}]})";
  auto parse = [](std::string_view text) { return std::move(json::parse(text)).value(); };

  {
    SCOPED_TRACE("the generate route refuses");
    // Stays set for the rest of the test, which is harmless because each later block fails before
    // the generate route is reached.
    generate_refused_ = true;
    auto result = start_generation(parse(request), services());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The engine queue is full.");
    // The admission this probe takes is given up when the call returns, so the next block can
    // submit again.
    EXPECT_TRUE(mark_clear());
  }
  {
    SCOPED_TRACE("the check refuses");
    auto result = start_generation(parse(R"({"model":"qor-motion"})"), services());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Video workflows are unavailable in this hardware release.");
    EXPECT_TRUE(mark_clear());
  }
  {
    SCOPED_TRACE("the check stops unexpectedly");
    // An exception from inside the library has to come back as an error result. If it escaped
    // start_generation, this test would end here.
    library_->on_inspect = [] { throw std::runtime_error("out of file handles"); };
    auto result = start_generation(parse(request), services());
    // Reset before the assertions, because the library is shared with the blocks below.
    library_->on_inspect = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The LoRA validation task stopped unexpectedly: out of file handles");
    EXPECT_TRUE(mark_clear());
  }
  {
    SCOPED_TRACE("the registry cannot be fetched");
    registry_unreadable_ = true;
    auto result = start_generation(parse(request), services());
    ASSERT_FALSE(result);
    // Only the beginning is compared; what follows it is detail about the unreadable reply.
    EXPECT_TRUE(result.error().message.starts_with("AI Qor Studio returned an invalid response: "))
        << result.error().message;
    EXPECT_TRUE(mark_clear());
  }
  {
    SCOPED_TRACE("refused at admission");
    // Held across the submission, so the refusal comes from the coordinator and not from the
    // engine or the LoRA check.
    auto model = coordinator_.acquire_model_maintenance();
    ASSERT_TRUE(model);
    // The engine's list has grown through the blocks above, so an unchanged count is what shows
    // that not even the registry was fetched.
    const std::size_t before = engine_.seen().size();
    auto result = start_generation(parse(request), services());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Model maintenance is active. Wait for it to finish before starting a generation.");
    EXPECT_EQ(engine_.seen().size(), before);
    // Must come before the probe: while maintenance is held the coordinator refuses submissions,
    // and the mark would look set.
    model->release();
    EXPECT_TRUE(mark_clear());
  }
}

TEST_F(StartGenerationTest, TheMarkIsClearedAfterATimeOut) {
  // The gate is never opened in this test. The held handler is let go only when the fixture is
  // torn down.
  hold_generate_ = true;
  // Every time-out of this link is 2 s; the held generate request never answers in time.
  auto result = start_generation(json::parse(R"({"model":"qor-gradient"})").value(), services(2s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("The internal engine did not answer in time.")) << result.error().message;
  EXPECT_TRUE(mark_clear());
}

TEST(StartGeneration, AnUnreachableEngineEndsTheSubmission) {
  shell::OperationCoordinator coordinator;
  auto link = std::make_shared<engine::EngineLink>(engine::EngineLinkOptions{
      .base_address = engine::forge::refused_base(), .credential = [] { return Result<std::string>(std::string(64, 'c')); }});
  // An empty request still gets as far as the engine: the error is the connection's, not one about
  // missing fields.
  auto result = start_generation(json::Value(json::Object{}),
                                 {link, &coordinator, std::make_shared<test::FixtureLoraLibrary>()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The internal engine is not running. Restart AI Qor Studio.");
  EXPECT_TRUE(coordinator.admit_generation_submission());
}

}  // namespace
}  // namespace qor::app::studio
