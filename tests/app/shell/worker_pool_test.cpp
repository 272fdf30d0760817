// The pool that runs asynchronous command bodies: it grows while every worker is busy, up to its
// bound, and once destroyed no worker thread is left, not even one still ending. A thread's end
// runs its libraries' per-thread clean-up (here: a thread_local that takes its time), and a
// process whose exit frees those libraries' globals meanwhile aborts with a double free.
#include "app/shell/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace qor::app::shell {
namespace {

using namespace std::chrono_literals;

std::atomic<int> threads_ending{0};
std::atomic<int> threads_ended{0};

// Touched by a task: its worker thread then ends slowly, after the task and the worker's loop.
struct SlowThreadEnd {
  bool touched = false;
  ~SlowThreadEnd() {
    if (!touched) return;
    ++threads_ending;
    std::this_thread::sleep_for(30ms);
    ++threads_ended;
  }
};
thread_local SlowThreadEnd slow_end;

class WorkerPoolEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ending = 0;
    threads_ended = 0;
  }
};

TEST_F(WorkerPoolEnd, TheDestructorReturnsOnlyOnceEveryBusyWorkerHasEndedItsThread) {
  constexpr int kWorkers = 3;
  auto pool = std::make_unique<WorkerPool>();
  std::latch all_running(kWorkers);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(pool->submit([&, released] {
      slow_end.touched = true;
      all_running.count_down();
      released.wait();
    }));
  }
  all_running.wait();  // three at once: the pool grew a worker for each
  release.set_value();
  pool.reset();
  EXPECT_EQ(threads_ended.load(), kWorkers);
}

TEST_F(WorkerPoolEnd, AWorkerThatEndedOnItsIdleTimeOutIsJoinedToo) {
  auto pool = std::make_unique<WorkerPool>(4, 1ms);
  ASSERT_TRUE(pool->submit([] { slow_end.touched = true; }));
  // The worker has left its loop and is ending: nothing of the pool waits for it any more.
  while (threads_ending.load() == 0) std::this_thread::sleep_for(1ms);
  pool.reset();
  EXPECT_EQ(threads_ended.load(), 1);
}

TEST(WorkerPool, QueuedTasksAndTheTasksTheySubmitRunBeforeTheDestructorReturns) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::thread releaser;
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.submit([released = release.get_future().share()] { released.wait(); }));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        ++ran;
        // Submitted while the pool is being destroyed: it still runs.
        pool.submit([&] { ++ran; });
      }));
    }
    // Lets the first task end once the destructor is under way.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerPool, NeverRunsMoreTasksAtOnceThanItsBound) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
      }));
    }
  }
  EXPECT_LE(most.load(), 2);
}

}  // namespace
}  // namespace qor::app::shell
