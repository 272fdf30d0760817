// Checks run side by side report what checking one by one in order would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "platform/threads/ordered_checks.hpp"
#include "support/error_text.hpp"

namespace qor::test {
namespace {

TEST(OrderedChecks, TheFirstFailureInOrderIsReportedEvenWhenALaterOneFailsSooner) {
  // 64 items on at most four workers.
  platform::OrderedChecks checks(64, 4);
  const Status result = checks.run(
      [&](std::size_t i, std::size_t) -> Status {
        // Item 9 is slow, so items after it fail first on the other workers.
        if (i == 9) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Items 21 to 63 fail as well, and probably earlier in time, but 9 is the lowest failing
        // index and so the one to report.
        if (i == 9 || i > 20) return fail("item " + std::to_string(i));
        return {};
      },
      "abandoned");
  EXPECT_EQ(text_of(result), "item 9");
}

TEST(OrderedChecks, NoItemAfterAFailureIsStartedAndRunningOnesLearnTheyAreSuperseded) {
  // A single worker makes the order certain: items 0, 1, 2 and 3 start, 3 fails, and the count
  // stays at 4.
  platform::OrderedChecks checks(1000, 1);
  std::atomic<std::size_t> started{0};
  const Status result = checks.run(
      [&](std::size_t i, std::size_t worker) -> Status {
        EXPECT_EQ(worker, 0u);
        ++started;
        return i == 3 ? Status(fail("item 3")) : Status();
      },
      "abandoned");
  EXPECT_EQ(text_of(result), "item 3");
  EXPECT_EQ(started.load(), 4u);
  // An item is superseded when an earlier one has failed. The failing item itself is not, since
  // its result is still the one that counts.
  EXPECT_TRUE(checks.superseded(4));
  EXPECT_FALSE(checks.superseded(3));
}

TEST(OrderedChecks, WorkersAreBoundedAndAnEmptyRunSucceeds) {
  EXPECT_EQ(platform::OrderedChecks(0, 4).workers(), 0u);
  // Two items never need more than two workers. The exact number may be lower, so only the range
  // from 1 to 2 is checked.
  EXPECT_EQ(platform::OrderedChecks(2, 4).workers() <= 2, true);
  EXPECT_GE(platform::OrderedChecks(2, 4).workers(), 1u);
  // Asking for zero workers still gives one when there is work to do.
  EXPECT_EQ(platform::OrderedChecks(100, 0).workers(), 1u);
  platform::OrderedChecks none(0, 4);
  EXPECT_EQ(text_of(none.run([](std::size_t, std::size_t) -> Status { return fail("never"); }, "abandoned")), "ok");
}

TEST(OrderedChecks, AnItemWhoseCheckThrowsIsAbandoned) {
  platform::OrderedChecks checks(8, 2);
  const Status result = checks.run(
      [](std::size_t i, std::size_t) -> Status {
        // The exception must not escape the worker. It surfaces as the text given to run, not as
        // an item's own failure.
        if (i == 2) throw std::bad_alloc();
        return {};
      },
      "a check stopped unexpectedly");
  EXPECT_EQ(text_of(result), "a check stopped unexpectedly");
}

}  // namespace
}  // namespace qor::test
