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
#include <random>
#include <thread>
#include <utility>

namespace qor::app::shell {
namespace {

using namespace std::chrono_literals;

std::atomic<int> threads_touched{0};
std::atomic<int> threads_ending{0};
std::atomic<int> threads_ended{0};
std::atomic<int> end_delay_us{30'000};

// Touched by a task: its worker thread then ends slowly, after the task and the worker's loop.
struct SlowThreadEnd {
  bool touched = false;
  void touch() {
    if (!std::exchange(touched, true)) ++threads_touched;
  }
  ~SlowThreadEnd() {
    if (!touched) return;
    ++threads_ending;
    std::this_thread::sleep_for(std::chrono::microseconds(end_delay_us.load()));
    ++threads_ended;
  }
};
thread_local SlowThreadEnd slow_end;

class WorkerPoolEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_touched = 0;
    threads_ending = 0;
    threads_ended = 0;
    end_delay_us = 30'000;
  }
};

// The most tasks seen running at once.
struct Concurrency {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  void run_for(std::chrono::milliseconds time) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(time);
    --running;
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
      slow_end.touch();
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
  ASSERT_TRUE(pool->submit([] { slow_end.touch(); }));
  // The worker has left its loop and is ending: nothing of the pool waits for it any more.
  while (threads_ending.load() == 0) std::this_thread::sleep_for(1ms);
  pool.reset();
  EXPECT_EQ(threads_ended.load(), 1);
}

// Pools destroyed at random moments: while tasks run, while tasks submit more, while workers end
// on their time-out and join one another. Every thread a task ran on has ended each time.
TEST_F(WorkerPoolEnd, EveryWorkerHasEndedWhenTheDestructorReturnsWhateverItWasDoing) {
  end_delay_us = 300;
  std::mt19937 random(7);
  for (int round = 0; round < 150; ++round) {
    std::atomic<int> ran{0};
    int submitted = 0;
    auto pool = std::make_unique<WorkerPool>(1 + random() % 4, std::chrono::milliseconds(random() % 3));
    WorkerPool* tasks_pool = pool.get();  // reset() clears pool before the destructor runs
    const int tasks = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < tasks; ++i) {
      const bool resubmits = random() % 2 == 0;
      submitted += resubmits ? 2 : 1;
      ASSERT_TRUE(tasks_pool->submit([&, resubmits, pause = std::chrono::microseconds(random() % 2000)] {
        slow_end.touch();
        std::this_thread::sleep_for(pause);
        ++ran;
        if (resubmits) {
          tasks_pool->submit([&] {
            slow_end.touch();
            ++ran;
          });
        }
      }));
      if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    pool.reset();
    ASSERT_EQ(ran.load(), submitted) << "round " << round;
    ASSERT_EQ(threads_ended.load(), threads_touched.load()) << "round " << round;
  }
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
  Concurrency seen;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit([&] { seen.run_for(5ms); }));
  }
  EXPECT_LE(seen.most.load(), 2);
}

TEST(WorkerPool, TheBoundHoldsForTasksSubmittedWhileTheDestructorWaits) {
  Concurrency seen;
  std::promise<void> release;
  std::thread releaser;
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.submit([&, released = release.get_future().share()] {
      released.wait();
      pool.submit([&] { seen.run_for(5ms); });
      seen.run_for(20ms);
    }));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(seen.most.load(), 1);
}

}  // namespace
}  // namespace qor::app::shell
