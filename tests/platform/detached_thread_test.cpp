/*
 * Starts a detached thread and gets its id and a value it owned back through a promise, since such
 * a thread cannot be joined.
 */
#include "platform/threads/detached_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

TEST(DetachedThread, RunsOnAThreadOfItsOwnWithWhatItOwns) {
  std::promise<std::pair<std::thread::id, int>> ran;
  auto seen = ran.get_future();
  auto owned = std::make_unique<int>(7);
  // A move-only capture: the thread owns it, nothing is borrowed from this frame.
  qor::Status started = qor::platform::spawn_detached(
      [ran = std::move(ran), owned = std::move(owned)]() mutable {
        ran.set_value({std::this_thread::get_id(), *owned});
      });
  ASSERT_TRUE(started) << started.error().message;
  // The wait is bounded, so a thread that never runs fails the test instead of blocking get()
  // forever.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [id, value] = seen.get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(value, 7);
}

}  // namespace
