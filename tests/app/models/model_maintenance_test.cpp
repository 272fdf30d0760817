// The maintenance pair (coordinator admission and engine lease), the frame every maintenance
// command runs in, and the install command's order of holds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/maintenance_lease.hpp"
#include "maintenance_fixture.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

using test::text_of;

// Expected both for a token that was never stored and for one whose install has already succeeded.
constexpr const char* kExpired = "The private model-package review expired. Choose it again.";
// Scripted as the engine's refusal. It ends in a full stop, which is why the combined messages
// below run on with a new sentence after it.
constexpr const char* kEngineDown = "The local engine is not running. Restart the app.";

class ModelMaintenanceTest : public ModelMaintenanceFixture {
 protected:
  const MaintenanceLink& link() const { return services_.maintenance; }
  // The same object that the maintenance link calls, so a reply set here is what the code under
  // test receives.
  EngineDouble& engine() { return *engine_; }
};

json::Value reply(const char* text) { return json::parse(text).value(); }

// The plain course of the pair: admission by the coordinator, a begin request carrying the id, and
// an end request carrying the lease from the reply.
TEST_F(ModelMaintenanceTest, ModelMaintenanceSendsTheIdTakesTheLeaseAndGivesItBack) {
  // 100 bytes is the longest id accepted; the refused cases below include one of 101.
  const std::string id = std::string(99, 'a') + "Z";  // 100 bytes
  auto held = begin_model_maintenance(link(), id);
  ASSERT_TRUE(held) << held.error().message;
  // The probe takes an admission and drops it at once, so asking does not disturb what is held.
  EXPECT_FALSE(coordinator_free());
  // The reply's other members are ignored: the lease goes back as the engine gave it, once.
  EXPECT_TRUE(held->end());
  // A second end() succeeds without another request, as the single end call recorded below shows.
  EXPECT_TRUE(held->end());
  EXPECT_TRUE(coordinator_free());
  EXPECT_EQ(engine().calls, (std::vector<std::string>{begin_call(id), kEndCall}));
}

struct InvalidIdCase {
  std::string name;
  std::string id;
};

// GoogleTest finds this by argument lookup and prints the case's name on a failure, not the raw
// bytes of the struct.
void PrintTo(const InvalidIdCase& c, std::ostream* os) { *os << c.name; }

class ModelMaintenanceInvalidId : public ModelMaintenanceTest, public testing::WithParamInterface<InvalidIdCase> {};

// An id is judged first, so a refusal sends no request and leaves no admission held.
TEST_P(ModelMaintenanceInvalidId, ModelMaintenanceRefusesTheIdBeforeAskingTheEngine) {
  EXPECT_EQ(text_of(begin_model_maintenance(link(), GetParam().id)), "Select a valid installed model.");
  EXPECT_TRUE(engine().calls.empty());
  EXPECT_TRUE(coordinator_free());
}

// Beside the two length limits, these cover characters that could alter a path, a space, and a
// letter outside ASCII, written as its two UTF-8 bytes. The escape ends before "l", which is no
// hexadecimal digit.
INSTANTIATE_TEST_SUITE_P(Ids, ModelMaintenanceInvalidId,
                         testing::Values(InvalidIdCase{"OneHundredAndOneBytes", std::string(101, 'a')},
                                         InvalidIdCase{"Empty", ""}, InvalidIdCase{"ADot", "model.v1"},
                                         InvalidIdCase{"ASpace", "my model"},
                                         InvalidIdCase{"ANonAsciiLetter", "mod\xC3\xA9l"},
                                         InvalidIdCase{"AParentReference", "../x"},
                                         InvalidIdCase{"ABackslash", "a\\b"}),
                         [](const testing::TestParamInfo<InvalidIdCase>& info) { return info.param.name; });

struct LeaseReplyCase {
  std::string name;
  const char* reply;
};

void PrintTo(const LeaseReplyCase& c, std::ostream* os) { *os << c.name; }

class ModelMaintenanceLeaseReply : public ModelMaintenanceTest, public testing::WithParamInterface<LeaseReplyCase> {};

TEST_P(ModelMaintenanceLeaseReply, ModelMaintenanceRefusesAReplyWithoutAUsableLease) {
  // Replaces the fixture's good reply. The request itself succeeds here, and only the content of
  // the answer is unusable.
  engine().begin = reply(GetParam().reply);
  EXPECT_EQ(text_of(begin_model_maintenance(link(), "sketch-model")),
            "The engine did not return a model maintenance lease.");
  // Nothing to give back: no release request.
  EXPECT_EQ(engine().calls, std::vector<std::string>{begin_call("sketch-model")});
  // The admission was taken before the engine was asked, so it has to be given back when the lease
  // cannot be used.
  EXPECT_TRUE(coordinator_free());
}

// The lease must be a non-empty string member of an object: an empty string, a number, a missing
// member and an array at the top are all refused alike.
INSTANTIATE_TEST_SUITE_P(Replies, ModelMaintenanceLeaseReply,
                         testing::Values(LeaseReplyCase{"EmptyLease", R"({"lease":""})"},
                                         LeaseReplyCase{"NumberLease", R"({"lease":7})"},
                                         LeaseReplyCase{"NoLease", R"({"ok":true})"},
                                         LeaseReplyCase{"NotAnObject", R"(["lease"])"}),
                         [](const testing::TestParamInfo<LeaseReplyCase>& info) { return info.param.name; });

// The link's error reaches the caller unchanged, with no sentence of its own added around it.
TEST_F(ModelMaintenanceTest, ModelMaintenancePassesTheEngineLinksRefusalOnAndFreesTheCoordinator) {
  engine().begin = fail(kEngineDown);
  EXPECT_EQ(text_of(begin_model_maintenance(link(), "sketch-model")), kEngineDown);
  EXPECT_TRUE(coordinator_free());
}

// The coordinator is asked before the engine, so the second call fails on the admission and the
// engine never hears of "other-model".
TEST_F(ModelMaintenanceTest, ModelMaintenanceRefusesASecondOperationBeforeAnyEngineRequest) {
  auto held = begin_model_maintenance(link(), "sketch-model");
  ASSERT_TRUE(held);
  EXPECT_EQ(text_of(begin_model_maintenance(link(), "other-model")),
            "Another model or runtime maintenance operation is active.");
  // The one request is the first operation's begin.
  EXPECT_EQ(engine().calls.size(), 1U);
  EXPECT_TRUE(held->end());
}

// A failed release must not hide what the work did: a success keeps its result and gains a
// warning, while a failure keeps its error and gains a second sentence.
TEST_F(ModelMaintenanceTest, ModelMaintenanceFrameAddsAFailedReleaseToItsResultAndStillFreesTheCoordinator) {
  engine().end = fail(kEngineDown);
  // The last two arguments are the openings of messages: one for the warning after finished work,
  // the other for a worker that throws.
  auto done = run_model_maintenance(
      link(), "sketch-model", [](const std::string&) { return Result<json::Value>(reply(R"({"ok":true})")); },
      "The model verification completed", "The model verification task stopped unexpectedly: ");
  ASSERT_TRUE(done) << done.error().message;
  // The work's own members survive and maintenanceWarning is added to them. Sorted keys put it
  // before "ok".
  EXPECT_EQ(json::to_compact(*done, json::KeyOrder::sorted),
            R"({"maintenanceWarning":"The model verification completed, but the engine could not release its )"
            R"(maintenance hold: The local engine is not running. Restart the app. Restart the app before )"
            R"(generating.","ok":true})");
  // The coordinator is freed even though the engine refused the release; otherwise later
  // maintenance would stay blocked.
  EXPECT_TRUE(coordinator_free());

  // With no result object to carry a warning, the release failure is appended to the error text.
  auto failed = run_model_maintenance(
      link(), "sketch-model", [](const std::string&) -> Result<json::Value> { return fail("The work failed."); },
      "The model repair completed", "The model repair task stopped unexpectedly: ");
  EXPECT_EQ(text_of(failed),
            "The work failed. The engine also could not release its maintenance hold: The local engine is not running. "
            "Restart the app.");
  EXPECT_TRUE(coordinator_free());
}

// An exception does not leave the frame. It becomes an error made of the given opening and the
// exception's what(), and the lease still goes back.
TEST_F(ModelMaintenanceTest, ModelMaintenanceFrameAnswersAThrowingWorkerWithItsTaskTextAndReleasesOnce) {
  std::string seen_id;
  auto done = run_model_maintenance(
      link(), "sketch-model",
      [&](const std::string& id) -> Result<json::Value> {
        seen_id = id;
        throw std::runtime_error("worker crashed");
      },
      "The model uninstall completed", "The model uninstall task stopped unexpectedly: ");
  EXPECT_EQ(text_of(done), "The model uninstall task stopped unexpectedly: worker crashed");
  EXPECT_EQ(seen_id, "sketch-model");
  // Exactly one begin and one end: handling the exception must not release the lease a second
  // time.
  EXPECT_EQ(engine().calls, (std::vector<std::string>{begin_call("sketch-model"), kEndCall}));
  EXPECT_TRUE(coordinator_free());
}

TEST_F(ModelMaintenanceTest, ModelMaintenanceInstallWithAnUnknownTokenStartsNothing) {
  // The token has a plausible form but no review was stored under it. The lookup fails before the
  // engine is asked for a lease.
  EXPECT_EQ(text_of(install_token(std::string(64, 'a'))), kExpired);
  EXPECT_TRUE(engine().calls.empty());
  EXPECT_TRUE(coordinator_free());
}

// The review itself is admitted, since a video package passes inspection; it is the install
// command that turns it down.
TEST_F(ModelMaintenanceTest, ModelMaintenanceInstallRefusesAVideoReviewBeforeTakingTheSlot) {
  test::ModelPackageFixture video;
  video.manifest.package_id = "clip-model";
  video.manifest.runtime = {"qor-ltx-video-snapdragon", "1"};
  video.put("payload/intake.json",
            R"({"id":"clip-model","runtimeId":"qor-ltx-video-snapdragon","kind":"video","mediaModes":["text-to-video"],)"
            R"("defaults":{"width":768,"height":512,"frames":97,"fps":24,"steps":8,"guidanceScale":3.5}})");
  EXPECT_EQ(text_of(install_token(review(video))), "Video model packages cannot be installed in this hardware release.");
  EXPECT_TRUE(engine().calls.empty());
  // "install-1" is the operation id that install_token passes, so this asks about the very install
  // that was refused.
  EXPECT_EQ(json::to_compact(slot_.get_model_install_status("install-1").value()), R"({"active":false})");
}

// The lease comes before the work: when it is refused, nothing is written and the review can be
// used again.
TEST_F(ModelMaintenanceTest, ModelMaintenanceInstallWhoseLeaseIsRefusedRunsNoWorkerAndKeepsTheReview) {
  const std::string token = review(test::npu_model_package("sketch-model"));
  engine().begin = fail(kEngineDown);
  EXPECT_EQ(text_of(install_token(token)), kEngineDown);
  // The folder that holds managed models has not even been created, which shows that no install
  // work began.
  EXPECT_FALSE(fs::exists(services_.layout.managed_models_dir));
  EXPECT_TRUE(coordinator_free());

  // The engine is back: the same review installs at once.
  engine().begin = reply(R"({"lease":"lease-1"})");
  // Drops the refused attempt's begin call, so the list checked below covers the second attempt
  // alone.
  engine().calls.clear();
  auto installed = install_token(token);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(engine().calls, (std::vector<std::string>{begin_call("sketch-model"), kEndCall}));
  EXPECT_EQ(json::to_compact(*installed->find("validated")), "true");
  // The warning member is present only after a failed release; a clean one leaves it out
  // altogether.
  EXPECT_EQ(installed->find("maintenanceWarning"), nullptr);
  EXPECT_TRUE(coordinator_free());
  EXPECT_EQ(json::to_compact(slot_.get_model_install_status("install-1").value()), R"({"active":false})");
  // A successful install forgets its review.
  EXPECT_EQ(text_of(install_token(token)), kExpired);
}

TEST_F(ModelMaintenanceTest, ModelMaintenanceInstallReportsAFailedReleaseWithItsOutcome) {
  const std::string token = review(test::face_restore_package("face-model"));
  // The release fails for both installs below, the one that is refused and the one that succeeds.
  engine().end = fail(kEngineDown);
  // A failed install keeps the review and names both failures in one sentence.
  EXPECT_EQ(text_of(install_token(token, false)),
            "Review and accept the model license and incorporated terms before installing. The engine also could not "
            "release its maintenance hold: The local engine is not running. Restart the app.");
  EXPECT_TRUE(coordinator_free());

  // The same token again, now with the licence accepted, which works because the failed attempt
  // kept its review.
  auto installed = install_token(token);
  ASSERT_TRUE(installed) << installed.error().message;
  // The same form of warning as the shared frame gives, but with the install's own opening words.
  EXPECT_EQ(json::to_compact(*installed->find("maintenanceWarning")),
            R"("The model installed successfully, but the engine could not release its maintenance hold: The local )"
            R"(engine is not running. Restart the app. Restart the app before generating.")");
  EXPECT_TRUE(coordinator_free());
}

// An install needs the same admission as other maintenance, even for a different model.
TEST_F(ModelMaintenanceTest, ModelMaintenanceInstallIsRefusedWhileAnotherMaintenanceHoldsTheCoordinator) {
  const std::string token = review(test::face_restore_package("face-model"));
  auto held = begin_model_maintenance(link(), "sketch-model");
  ASSERT_TRUE(held);
  EXPECT_EQ(text_of(install_token(token)), "Another model or runtime maintenance operation is active.");
  // Only the begin request of the operation already running; the refused install sent none.
  EXPECT_EQ(engine().calls.size(), 1U);
  EXPECT_TRUE(held->end());
}

// Holds that a step leaves without ending them, by an early return or a throw, give everything
// back by themselves: the engine's lease once, the install slot and the coordinator's admission.
enum class Hold { maintenance, engine_lease, install_slot };
// The ways a hold can go out of scope without end(). throw_ has its underscore because throw is a
// keyword.
enum class Leave { early_return, throw_, move_then_return };

struct DroppedHoldCase {
  std::string name;
  Hold hold;
  Leave leave;
};

void PrintTo(const DroppedHoldCase& c, std::ostream* os) { *os << c.name; }

class ModelMaintenanceDroppedHold : public ModelMaintenanceTest, public testing::WithParamInterface<DroppedHoldCase> {};

TEST_P(ModelMaintenanceDroppedHold, GivesEverythingBackByItself) {
  const DroppedHoldCase& c = GetParam();
  // Generic because the three holds have different types. It takes the hold by value, so leaving
  // the lambda by any route destroys it, and that destruction is what the test examines.
  auto give_up = [&](auto held) -> Status {
    // A refused hold gives a different text from the one expected below, so the case cannot pass
    // without having held anything.
    if (!held) return fail("The hold was refused: " + text_of(held));
    // Held: no other maintenance is admitted (the engine's lease alone takes no admission).
    if (c.hold != Hold::engine_lease) {
      EXPECT_FALSE(coordinator_free());
    }
    // held is destroyed while the stack unwinds, before the exception reaches EXPECT_THROW.
    if (c.leave == Leave::throw_) throw std::runtime_error("stopped");
    if (c.leave == Leave::move_then_return) {
      // Two objects are now destroyed, the new owner and the emptied one it was moved from. Only
      // the new owner may give the hold back, or the end request would appear twice.
      auto moved = std::move(held).value();  // handed on, and dropped there
    }
    return fail("The step gave up.");
  };
  // Gives the three kinds of hold one signature, so the check below need not know which one was
  // taken.
  auto step = [&]() -> Status {
    switch (c.hold) {
      case Hold::maintenance: return give_up(begin_model_maintenance(link(), "sketch-model"));
      case Hold::engine_lease: return give_up(acquire_maintenance_lease(link(), "sketch-model"));
      case Hold::install_slot: return give_up(slot_.begin_model_install("install-1"));
    }
    // Not reached for the three listed values; it gives the function a return value after the
    // switch.
    return {};
  };
  if (c.leave == Leave::throw_) {
    EXPECT_THROW((void)step(), std::runtime_error);
  } else {
    EXPECT_EQ(text_of(step()), "The step gave up.");
  }
  const std::vector<std::string> lease_calls{begin_call("sketch-model"), kEndCall};
  // The install slot concerns the coordinator only, so its cases expect no engine request. The
  // other two expect one begin and one end, however the hold was left.
  EXPECT_EQ(engine().calls, c.hold == Hold::install_slot ? std::vector<std::string>{} : lease_calls);
  // Checked in all cases, though the engine lease alone never took the admission; there it shows
  // that dropping the lease leaves the coordinator untouched.
  EXPECT_TRUE(coordinator_free());
  EXPECT_EQ(json::to_compact(slot_.get_model_install_status("install-1").value()), R"({"active":false})");
}

// All nine pairs of three holds and three ways of leaving. A new kind of hold or exit needs its
// own rows here, as nothing generates the pairs.
INSTANTIATE_TEST_SUITE_P(
    Holds, ModelMaintenanceDroppedHold,
    testing::Values(DroppedHoldCase{"MaintenanceLeftByAnEarlyReturn", Hold::maintenance, Leave::early_return},
                    DroppedHoldCase{"MaintenanceUnwoundByAThrow", Hold::maintenance, Leave::throw_},
                    DroppedHoldCase{"MaintenanceMovedOnEndsOnce", Hold::maintenance, Leave::move_then_return},
                    DroppedHoldCase{"EngineLeaseLeftByAnEarlyReturn", Hold::engine_lease, Leave::early_return},
                    DroppedHoldCase{"EngineLeaseUnwoundByAThrow", Hold::engine_lease, Leave::throw_},
                    DroppedHoldCase{"EngineLeaseMovedOnEndsOnce", Hold::engine_lease, Leave::move_then_return},
                    DroppedHoldCase{"InstallSlotLeftByAnEarlyReturn", Hold::install_slot, Leave::early_return},
                    DroppedHoldCase{"InstallSlotUnwoundByAThrow", Hold::install_slot, Leave::throw_},
                    DroppedHoldCase{"InstallSlotMovedOnEndsOnce", Hold::install_slot, Leave::move_then_return}),
    [](const testing::TestParamInfo<DroppedHoldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::app::models
