// Chunks of work on as many threads as asked for and the process can lend, never more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/threads/cpu_count.hpp"
#include "platform/threads/parallel_chunks.hpp"

namespace qor::platform {
namespace {

struct ChunkSeen {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t worker = 0;
  std::thread::id thread;
};

// Runs the chunks and returns what each callback saw, in order of completion rather than of
// position. Callbacks may run on several threads at once, hence the lock.
std::vector<ChunkSeen> run_and_record(std::size_t count, std::size_t chunk_size, std::size_t threads) {
  std::mutex mutex;
  std::vector<ChunkSeen> seen;
  auto ended = run_chunks(
      count, chunk_size,
      [&](std::size_t begin, std::size_t end, std::size_t worker) {
        std::lock_guard lock(mutex);
        seen.push_back({begin, end, worker, std::this_thread::get_id()});
      },
      threads);
  // run_chunks returns one flag per chunk, true when its callback returned normally.
  EXPECT_EQ(ended, std::vector<bool>(seen.size(), true));
  return seen;
}

TEST(ParallelChunks, EveryChunkRunsOnceOnNoMoreWorkersThanAskedFor) {
  const auto seen = run_and_record(10, 3, 2);
  ASSERT_EQ(seen.size(), 4u);
  std::set<std::pair<std::size_t, std::size_t>> ranges;
  std::set<std::thread::id> threads;
  for (const auto& chunk : seen) {
    ranges.emplace(chunk.begin, chunk.end);
    threads.insert(chunk.thread);
    EXPECT_LT(chunk.worker, 2u);
  }
  // Ten items in threes give four chunks, the last holding only item 9. Ranges are half-open, and
  // a set is used because the order of completion varies.
  EXPECT_EQ(ranges, (std::set<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  EXPECT_LE(threads.size(), 2u);
}

TEST(ParallelChunks, OneThreadOrOneChunkRunsOnTheCallersThreadAlone) {
  // Zero threads count as one, a chunk size of zero must not divide or loop endlessly, and five
  // items in a chunk of five leave nothing to share.
  for (const auto& [count, chunk, threads] :
       std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{{10, 3, 1}, {10, 3, 0}, {10, 0, 8}, {5, 5, 4}}) {
    for (const auto& seen : run_and_record(count, chunk, threads)) {
      EXPECT_EQ(seen.thread, std::this_thread::get_id()) << count << "/" << chunk << "/" << threads;
      EXPECT_EQ(seen.worker, 0u);
    }
  }
  EXPECT_TRUE(run_chunks(0, 3, [](std::size_t, std::size_t, std::size_t) { FAIL(); }, 4).empty());
}

TEST(ParallelChunks, AChunkThatThrowsIsReportedAndTheOthersStillRun) {
  std::atomic<int> ran{0};
  auto ended = run_chunks(
      4, 1,
      [&](std::size_t begin, std::size_t, std::size_t) {
        ++ran;
        if (begin == 1) throw std::runtime_error("chunk 1");
      },
      3);
  // With chunks of one item, begin 1 is flag 1. The exception marks that chunk alone, and the
  // count of 4 shows the rest still ran.
  EXPECT_EQ(ended, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(ran, 4);
}

TEST(ParallelChunks, BegunChunksRunBesideTheCallerWhoTakesWhatIsLeftWhenItFinishes) {
  // The budget includes the caller's own thread, so at least two are needed before one can be
  // lent.
  if (thread_budget() < 2) GTEST_SKIP() << "needs a second processor to lend a thread";
  // A helper starts at once: the caller can wait here for a chunk it never runs itself.
  std::atomic<bool> begun{false};
  std::atomic<bool> release{false};
  // Sized beforehand so that each chunk writes only its own element and needs no lock.
  std::vector<std::thread::id> ran_on(8);
  BegunChunks chunks(
      8, 1,
      [&](std::size_t begin, std::size_t, std::size_t worker) {
        ran_on[begin] = std::this_thread::get_id();
        // The helper holds on to its first chunk until the caller has taken one of its own.
        if (worker == 0) release = true;
        // Only the first helper chunk gets past the exchange. It then waits for worker 0, the
        // caller, which runs chunks only inside finish(). That guarantees both threads at least
        // one chunk.
        if (worker != 0 && !begun.exchange(true)) {
          while (!release) std::this_thread::yield();
        }
      },
      2);
  ASSERT_EQ(chunks.helpers(), 1u);
  while (!begun) std::this_thread::yield();
  EXPECT_EQ(chunks.finish(), std::vector<bool>(8, true));
  const auto caller = std::count(ran_on.begin(), ran_on.end(), std::this_thread::get_id());
  // The helper ran at least its first chunk and the caller at least the one that released it, so
  // the caller's share of the eight is 1 to 7.
  EXPECT_GE(caller, 1);
  EXPECT_LE(caller, 7);
  // A second finish() runs nothing again and returns the same flags.
  EXPECT_EQ(chunks.finish(), std::vector<bool>(8, true));
}

TEST(ParallelChunks, BegunChunksWithoutAThreadToBorrowAllRunOnTheCallerWhenItFinishes) {
  // Takes whatever can be lent and holds it to the end of the test, so the chunks below find no
  // helper.
  ThreadLoan all(thread_budget());
  std::atomic<int> ran{0};
  {
    BegunChunks chunks(
        5, 2,
        [&](std::size_t, std::size_t, std::size_t worker) {
          EXPECT_EQ(worker, 0u);
          ++ran;
        },
        4);
    EXPECT_EQ(chunks.helpers(), 0u);
    EXPECT_EQ(ran, 0);
    // Five items in twos make three chunks: 0 to 2, 2 to 4 and 4 to 5. None ran before this call.
    EXPECT_EQ(chunks.finish(), std::vector<bool>(3, true));
    EXPECT_EQ(ran, 3);
  }
  // One that is never finished by hand still runs every chunk before it goes.
  { BegunChunks unfinished(4, 1, [&](std::size_t, std::size_t, std::size_t) { ++ran; }, 4); }
  // Three chunks from the first block plus four run by the destructor of the unfinished one.
  EXPECT_EQ(ran, 7);
}

TEST(ParallelChunks, WorkDeservesOneThreadForEveryShareUpToTheMost) {
  struct Case {
    std::uint64_t work, per_thread;
    std::size_t most, threads;
  };
  // The quotient is rounded up and held between one and the most allowed: 11 units at 10 per
  // thread need 2 threads, while 1000 are cut to 4. A most or a share of zero gives one thread.
  for (const Case& c : std::vector<Case>{{0, 10, 4, 1},
                                         {9, 10, 4, 1},
                                         {10, 10, 4, 1},
                                         {11, 10, 4, 2},
                                         {1000, 10, 4, 4},
                                         {1000, 10, 1, 1},
                                         {1000, 10, 0, 1},
                                         {1000, 0, 4, 1}}) {
    EXPECT_EQ(threads_for(c.work, c.per_thread, c.most), c.threads) << c.work << "/" << c.per_thread << "/" << c.most;
  }
}

TEST(ParallelChunks, LentThreadsNeverExceedTheProcessorsAndComeBack) {
  // The caller's thread is part of the budget but is not lent, so a budget of 8 can lend 7.
  const std::size_t budget = thread_budget() - 1;
  EXPECT_EQ(thread_budget(), std::max(1u, available_parallelism()));
  EXPECT_EQ(hashing_budget(), std::min<std::size_t>(thread_budget(), 4));
  {
    ThreadLoan all(budget + 5);
    // Asking for too much is not an error: the loan is cut to what remains, possibly zero.
    EXPECT_EQ(all.count(), budget);
    ThreadLoan none(1);
    EXPECT_EQ(none.count(), 0u);
    // With nothing to lend, the work still runs, on the caller's thread.
    for (const auto& seen : run_and_record(6, 1, 4)) EXPECT_EQ(seen.thread, std::this_thread::get_id());
    // Giving back one thread lets the next loan succeed at once. With a single processor there was
    // nothing to give back, so that loan stays at zero.
    all.shrink_to(budget > 0 ? budget - 1 : 0);
    ThreadLoan one(1);
    EXPECT_EQ(one.count(), budget > 0 ? 1u : 0u);
  }
  // The loans above returned their threads when their scope ended, so the full number is available
  // again.
  ThreadLoan again(budget);
  EXPECT_EQ(again.count(), budget);
}

TEST(ParallelChunks, NoMoreThreadsHashAtOnceThanTheHashingBudget) {
  // More threads than turns, each holding its turn a little while.
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  // Four more threads than turns, so some have to wait on any machine.
  for (std::size_t i = 0; i < hashing_budget() + 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        const HashingTurn turn;
        const std::size_t now = ++holding;
        std::size_t seen = most.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the loop
        // stops once another thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Counted down before the turn is released at the end of the round, so the counter cannot
        // exceed the number of turns really held.
        --holding;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), hashing_budget());
  EXPECT_GE(most.load(), 1u);
}

}  // namespace
}  // namespace qor::platform
