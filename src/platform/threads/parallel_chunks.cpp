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
  loan_.reset();
}

std::vector<bool> run_chunks(std::size_t count, std::size_t chunk_size,
                             const std::function<void(std::size_t begin, std::size_t end, std::size_t worker)>& work,
                             std::size_t threads) {
  if (count == 0) return {};
  if (chunk_size == 0) chunk_size = count;
  const std::size_t chunks = (count + chunk_size - 1) / chunk_size;
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, chunks);
  // Each flag is written by the one thread that took its chunk; read after every thread is joined.
  std::vector<char> ended(chunks, 0);
  std::atomic<std::size_t> next{0};
  auto run = [&](std::size_t worker) noexcept {
    for (std::size_t chunk = next++; chunk < chunks; chunk = next++) {
      try {
        work(chunk * chunk_size, std::min(count, (chunk + 1) * chunk_size), worker);
        ended[chunk] = 1;
      } catch (...) {
      }
    }
  };
  ThreadLoan loan(workers - 1);
  std::vector<std::thread> helpers;
  helpers.reserve(loan.count());
  for (std::size_t worker = 1; worker <= loan.count(); ++worker) {
    try {
      helpers.emplace_back(run, worker);
    } catch (...) {
      break;  // fewer helpers: the threads at hand take their chunks
    }
  }
  loan.shrink_to(helpers.size());
  run(0);
  for (auto& helper : helpers) helper.join();
  return {ended.begin(), ended.end()};
}

std::size_t threads_for(std::uint64_t work, std::uint64_t per_thread, std::size_t most) {
  if (most <= 1 || per_thread == 0) return 1;
  const std::uint64_t wanted = work / per_thread + (work % per_thread != 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 1, most));
}

}  // namespace qor::platform
