/*
 * Exercises the slot that admits one model install at a time: taking it, reading its status,
 * reporting progress, cancelling and giving it back. A successful begin_model_install returns a
 * hold on both the slot and the coordinator's model maintenance; progress reports and cancel
 * checks go through its handle, and the slot's status shows what they left. Both are free again
 * once the hold is destroyed, so its lifetime decides what the status says. A table of cases then
 * fixes how a step's done and total become a percentage within that step's band.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "app/models/install_status.hpp"
#include "core/json_writer.hpp"
#include "support/error_text.hpp"

namespace qor::app::models {
namespace {

using test::text_of;

// A failure becomes text as well, so a comparison with the expected JSON shows the message instead
// of reading a result that holds no value.
std::string compact(const Result<json::Value>& r) { return r ? json::to_compact(*r) : "error: " + r.error().message; }

class ModelInstallSlotTest : public testing::Test {
 protected:
  // Declared before the slot that is built on it: members are destroyed in reverse order, so the
  // coordinator outlives the slot.
  shell::OperationCoordinator coordinator_;
  ModelInstallSlot slot_{coordinator_};
};

TEST_F(ModelInstallSlotTest, ModelInstallStatusFollowsTheOneActiveInstall) {
  // For an id that is not active, a status query gets a plain answer while a cancel gets an error.
  EXPECT_EQ(compact(slot_.get_model_install_status("unknown")), R"({"active":false})");
  EXPECT_EQ(text_of(slot_.cancel_model_install("unknown")), "That model package installation is no longer active.");

  auto begun = slot_.begin_model_install("install-1");
  ASSERT_TRUE(begun) << begun.error().message;
  // The optional lets the test end the lease at a chosen point with reset().
  std::optional<ModelInstallHold> lease(std::move(begun).value());
  const ModelInstallHandle handle = lease->handle();
  EXPECT_EQ(compact(slot_.get_model_install_status("install-1")),
            R"({"active":true,"cancelling":false,"detail":"Preparing package verification","installId":"install-1",)"
            R"("percent":0,"phase":"Starting"})");
  EXPECT_EQ(compact(slot_.get_model_install_status("install-2")), R"({"active":false})");
  // The coordinator holds model maintenance for the install.
  EXPECT_EQ(text_of(coordinator_.acquire_model_maintenance()), std::string(shell::kMaintenanceBusy));

  // One of three steps in a band that starts at 14 and is 55 wide: 14 + 55 / 3 is 32.33, which the
  // status below shows as 32.
  ASSERT_TRUE(report_model_install_progress(handle, "Installing Files", "copying", 1, 3, 14, 55));
  EXPECT_EQ(compact(slot_.cancel_model_install("install-1")), R"({"cancelling":true,"ok":true})");
  EXPECT_EQ(compact(slot_.cancel_model_install("install-1")), R"({"cancelling":true,"ok":true})");
  // A cancelled install reports nothing more.
  EXPECT_EQ(text_of(report_model_install_progress(handle, "Final Validation", "x", 0, 1, 70, 29)),
            "Model installation was cancelled.");
  EXPECT_EQ(text_of(check_model_install_cancelled(handle)), "Model installation was cancelled.");
  // The refused report left no trace: phase, detail and percent are still those of the last report
  // made before the cancel.
  EXPECT_EQ(compact(slot_.get_model_install_status("install-1")),
            R"({"active":true,"cancelling":true,"detail":"copying","installId":"install-1","percent":32,)"
            R"("phase":"Installing Files"})");

  lease.reset();  // the slot and the maintenance are free again
  EXPECT_EQ(compact(slot_.get_model_install_status("install-1")), R"({"active":false})");
  EXPECT_EQ(text_of(slot_.cancel_model_install("install-1")), "That model package installation is no longer active.");
  EXPECT_TRUE(coordinator_.acquire_model_maintenance());
}

TEST_F(ModelInstallSlotTest, ModelInstallIdsAreOneToEightyLettersDigitsDashesOrUnderscores) {
  const std::string longest = std::string(78, 'a') + "-_";
  // The longest id is 78 letters plus "-_", exactly 80 characters, so one more letter makes it too
  // long. The last entry is "café" in UTF-8, which shows that only ASCII letters count.
  for (const std::string& bad : {std::string(), longest + "b", std::string("a b"), std::string("a.b"),
                                 std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(text_of(slot_.begin_model_install(bad)), "The model installation identifier is invalid.") << bad;
  }
  // Nothing was taken by the refusals.
  auto lease = slot_.begin_model_install(longest);
  ASSERT_TRUE(lease) << lease.error().message;
}

TEST_F(ModelInstallSlotTest, ASecondModelInstallIsRefusedAndTheFirstRunsOn) {
  auto first = slot_.begin_model_install("first");
  ASSERT_TRUE(first);
  // The coordinator refuses it first, with its own sentence; the refusal takes nothing.
  EXPECT_EQ(text_of(slot_.begin_model_install("second")), std::string(shell::kMaintenanceBusy));
  EXPECT_TRUE(report_model_install_progress(first->handle(), "Publishing Model", "x", 1, 1, 69, 0));
  EXPECT_NE(compact(slot_.get_model_install_status("first")), R"({"active":false})");
  // A lease moved on still ends the install once, where it ends.
  {
    ModelInstallHold moved = std::move(first).value();
    EXPECT_NE(compact(slot_.get_model_install_status("first")), R"({"active":false})");
  }
  EXPECT_EQ(compact(slot_.get_model_install_status("first")), R"({"active":false})");
  EXPECT_TRUE(coordinator_.acquire_model_maintenance());
}

TEST_F(ModelInstallSlotTest, ABrokenModelInstallerLockIsReportedAndStillReleasesMaintenance) {
  slot_.mark_installer_lock_broken();
  EXPECT_EQ(text_of(slot_.begin_model_install("x")), "The model installer lock was poisoned.");
  EXPECT_EQ(text_of(slot_.get_model_install_status("x")), "The model installer lock was poisoned.");
  EXPECT_EQ(text_of(slot_.cancel_model_install("x")), "The model installer lock was poisoned.");
  // The coordinator is asked before the slot, as the test of a second install shows, so a begin
  // that fails at the lock has maintenance to give back. If it did not, this call would be refused
  // as busy.
  EXPECT_TRUE(coordinator_.acquire_model_maintenance());
}

// The expected percent is base + span * done / total, rounded and capped at 100.
struct PercentCase {
  std::string name;
  std::uint64_t done, total;
  std::uint8_t base, span;
  unsigned percent;
};

class ModelInstallPercent : public testing::TestWithParam<PercentCase> {};

TEST_P(ModelInstallPercent, MapsStepProgressIntoItsBand) {
  shell::OperationCoordinator coordinator;
  ModelInstallSlot slot(coordinator);
  auto lease = slot.begin_model_install("p");
  ASSERT_TRUE(lease);
  const PercentCase& c = GetParam();
  ASSERT_TRUE(report_model_install_progress(lease->handle(), "phase", "detail", c.done, c.total, c.base, c.span));
  auto status = slot.get_model_install_status("p");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->find("percent")->if_unsigned(), c.percent);
}

// Done is held to total, so 9 of 3 gives 14 + 55 = 69, and a total of 0 counts as finished, 4 + 10
// = 14, instead of dividing by zero. Half of 5 is 2.5 and becomes 3. The sum 90 + 50 = 140 is cut
// to 100. The band 70 + 29 ends at 99, which leaves 100 for the completed install.
INSTANTIATE_TEST_SUITE_P(Bands, ModelInstallPercent,
                         testing::Values(PercentCase{"DoneBeyondTotalIsTheWholeSpan", 9, 3, 14, 55, 69},
                                         PercentCase{"OneOfThreeRoundsToEighteen", 1, 3, 14, 55, 32},
                                         PercentCase{"HalfRoundsAwayFromZero", 1, 2, 0, 5, 3},
                                         PercentCase{"ZeroTotalIsTheWholeSpan", 0, 0, 4, 10, 14},
                                         PercentCase{"CappedAtOneHundred", 1, 1, 100, 0, 100},
                                         PercentCase{"FinalValidationEndsAtNinetyNine", 5, 5, 70, 29, 99},
                                         PercentCase{"OverflowingSumIsCapped", 1, 1, 90, 50, 100}),
                         [](const testing::TestParamInfo<PercentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::app::models
