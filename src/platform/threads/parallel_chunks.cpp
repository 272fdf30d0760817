/*
 * Splits work into chunks and limits how many threads run it. Two process-wide counters are
 * shared: lendable(), from which ThreadLoan takes helper threads without waiting, and
 * hashing_turns(), where HashingTurn waits for a place. BegunChunks borrows helpers, and they and
 * the finishing caller draw chunk numbers from next_ until none are left. run_chunks() is the same
 * thing begun and finished in one call.
 */
#include "platform/threads/parallel_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <thread>

#include "platform/threads/cpu_count.hpp"

namespace qor::platform {
namespace {

constexpr std::size_t kMostHashing = 4;

std::atomic<std::size_t>& lendable() {
  // The caller's own thread is not lent: 8 processors leave 7 to borrow, and 1 leaves none.
  static std::atomic<std::size_t> left(thread_budget() - 1);
  return left;
}

std::counting_semaphore<kMostHashing>& hashing_turns() {
  static std::counting_semaphore<kMostHashing> turns(static_cast<std::ptrdiff_t>(hashing_budget()));
  return turns;
}

}  // namespace

std::size_t thread_budget() { return std::max(1u, available_parallelism()); }

std::size_t hashing_budget() { return std::min(thread_budget(), kMostHashing); }

HashingTurn::HashingTurn() { hashing_turns().acquire(); }

HashingTurn::~HashingTurn() { hashing_turns().release(); }

ThreadLoan::ThreadLoan(std::size_t wanted) {
  if (wanted == 0) return;
  std::atomic<std::size_t>& left = lendable();
  std::size_t now = left.load(std::memory_order_relaxed);
  std::size_t lent = 0;
  // A failed exchange reloads now, so the share is worked out afresh. With 7 left, a wish for 5
  // gets 5, and the next wish for 5 gets 2.
  do {
    lent = std::min(wanted, now);
  } while (lent != 0 && !left.compare_exchange_weak(now, now - lent, std::memory_order_relaxed));
  count_ = lent;
}

ThreadLoan::~ThreadLoan() { shrink_to(0); }

void ThreadLoan::shrink_to(std::size_t used) {
  if (used >= count_) return;
  lendable().fetch_add(count_ - used, std::memory_order_relaxed);
  count_ = used;
}

LoanedThread::LoanedThread(std::function<void()> work) {
  loan_.emplace(1);
  if (loan_->count() == 0) {
    loan_.reset();
    return;
  }
  try {
    thread_ = std::thread([work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // The caller finds the work undone and does it itself.
      }
    });
    started_ = true;
  } catch (...) {
    loan_.reset();
  }
}

void LoanedThread::join() {
  if (thread_.joinable()) thread_.join();
  // Given back only after the join, so the budget does not count a running thread as free.
  loan_.reset();
}

BegunChunks::BegunChunks(std::size_t count, std::size_t chunk_size, Work work, std::size_t threads)
    : count_(count), chunk_size_(chunk_size == 0 ? count : chunk_size), work_(std::move(work)) {
  if (count_ == 0) return;
  // Rounds up: 10 items in chunks of 4 make 3 chunks, the last being [8, 10).
  chunks_ = (count_ + chunk_size_ - 1) / chunk_size_;
  // Sized before any helper starts, as helpers write to it at once. It holds char because
  // neighbouring vector<bool> flags share storage, and writing them from different threads would
  // be a data race.
  ended_.assign(chunks_, 0);
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, chunks_);
  loan_.emplace(workers - 1);
  helpers_.reserve(loan_->count());
  for (std::size_t worker = 1; worker <= loan_->count(); ++worker) {
    try {
      helpers_.emplace_back([this, worker] { run(worker); });
    } catch (...) {
      break;  // fewer helpers: the threads at hand take their chunks
    }
  }
  // Threads that were lent but could not be started go back at once.
  loan_->shrink_to(helpers_.size());
}

void BegunChunks::run(std::size_t worker) noexcept {
  // next_ only grows, so a later run() finds no chunk left; this is what lets complete() be called
  // again.
  for (std::size_t chunk = next_++; chunk < chunks_; chunk = next_++) {
    try {
      work_(chunk * chunk_size_, std::min(count_, (chunk + 1) * chunk_size_), worker);
      ended_[chunk] = 1;
    } catch (...) {
    }
  }
}

void BegunChunks::complete() noexcept {
  run(0);
  for (auto& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
  loan_.reset();
}

const std::vector<bool>& BegunChunks::finish() {
  complete();
  if (!result_) result_.emplace(ended_.begin(), ended_.end());
  return *result_;
}

std::vector<bool> run_chunks(std::size_t count, std::size_t chunk_size,
                             const std::function<void(std::size_t begin, std::size_t end, std::size_t worker)>& work,
                             std::size_t threads) {
  BegunChunks chunks(
      count, chunk_size, [&work](std::size_t begin, std::size_t end, std::size_t worker) { work(begin, end, worker); },
      threads);
  return chunks.finish();
}

std::size_t threads_for(std::uint64_t work, std::uint64_t per_thread, std::size_t most) {
  if (most <= 1 || per_thread == 0) return 1;
  // Rounds up without adding to work first, which could overflow: 10 units at 4 per thread give 2
  // + 1 = 3 threads.
  const std::uint64_t wanted = work / per_thread + (work % per_thread != 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, most));
}

}  // namespace qor::platform
