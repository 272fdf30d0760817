#pragma once
// Work split into consecutive chunks, run on as many threads as the work deserves.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace qor::platform {

// The threads a process runs at once for its parallel work, its first thread among them: the
// processors it may run on.
std::size_t thread_budget();

// The threads that may hash at once in the whole process, whatever runs them: the processors,
// and never more than 4.
std::size_t hashing_budget();

// A turn at hashing, one of hashing_budget() for the whole process, held while a file's bytes are
// read and hashed: the waits are short, and work split at several levels (deployments proved
// side by side, each hashing its objects) never hashes on more threads than the budget.
class HashingTurn {
 public:
  HashingTurn();
  ~HashingTurn();
  HashingTurn(const HashingTurn&) = delete;
  HashingTurn& operator=(const HashingTurn&) = delete;
};

// Threads borrowed from one budget for the whole process (thread_budget(), less the one its
// first thread runs on) and given back when the loan ends, so that work split at several
// levels at once never runs more threads than there are processors. Fewer than wanted, or none,
// are lent while others hold them.
class ThreadLoan {
 public:
  explicit ThreadLoan(std::size_t wanted);
  ~ThreadLoan();
  ThreadLoan(const ThreadLoan&) = delete;
  ThreadLoan& operator=(const ThreadLoan&) = delete;

  std::size_t count() const { return count_; }
  // Gives back what is no longer used.
  void shrink_to(std::size_t used);

 private:
  std::size_t count_ = 0;
};

// One piece of work run beside the caller on a thread borrowed from the budget, when one can be
// had; otherwise nothing is started and the caller does the work itself. Work that throws just
// ends. Joined when destroyed.
class LoanedThread {
 public:
  explicit LoanedThread(std::function<void()> work);
  ~LoanedThread() { join(); }
  LoanedThread(const LoanedThread&) = delete;
  LoanedThread& operator=(const LoanedThread&) = delete;

  bool started() const { return started_; }
  // Waits for the work to end and gives the thread back (again: nothing).
  void join();

 private:
  std::optional<ThreadLoan> loan_;
  std::thread thread_;
  bool started_ = false;
};

// Chunks of work begun beside the caller, who goes on with something else meanwhile: the
// threads beyond the caller's are borrowed (ThreadLoan) and start taking chunks at once; finish()
// has the caller's thread take the chunks not yet taken (as worker 0) and returns once every
// chunk has ended. Chunks, workers and threads as for run_chunks below. Destroying it unfinished
// finishes it (work that is to end early looks at a stop mark of its own).
class BegunChunks {
 public:
  using Work = std::function<void(std::size_t begin, std::size_t end, std::size_t worker)>;

  BegunChunks(std::size_t count, std::size_t chunk_size, Work work, std::size_t threads);
  ~BegunChunks() { complete(); }
  BegunChunks(const BegunChunks&) = delete;
  BegunChunks& operator=(const BegunChunks&) = delete;

  // The threads started beside the caller's.
  std::size_t helpers() const { return helpers_.size(); }
  // Whether each chunk ran to its end (work that throws did not); the same answer when called again.
  const std::vector<bool>& finish();

 private:
  void run(std::size_t worker) noexcept;
  // Runs what is left on this thread and joins the helpers (again: nothing).
  void complete() noexcept;

  std::size_t count_ = 0;
  std::size_t chunk_size_ = 0;
  std::size_t chunks_ = 0;
  Work work_;
  // Each flag is written by the one thread that took its chunk; read once every thread is joined.
  std::vector<char> ended_;
  std::atomic<std::size_t> next_{0};
  std::optional<ThreadLoan> loan_;
  std::vector<std::thread> helpers_;
  std::optional<std::vector<bool>> result_;
};

// Splits [0, count) into consecutive chunks of chunk_size (the last may be shorter) and runs
// work(begin, end, worker) for each on at most `threads` threads, the caller's among them (worker
// 0): each thread takes the next chunk not yet taken, so a worker runs its chunks one after the
// other and may keep what it needs (a buffer) by its number, which is below min(threads, chunks).
// With threads 0 or 1, or one chunk, everything runs on the caller's thread and no thread is
// started; the threads beyond the caller's are borrowed (ThreadLoan), and those that cannot be
// had leave their share to the others. Returns once every chunk
// has ended, with whether each ran to its end (work that throws did not). No chunks for count 0;
// chunk_size 0 means one chunk.
std::vector<bool> run_chunks(std::size_t count, std::size_t chunk_size,
                             const std::function<void(std::size_t begin, std::size_t end, std::size_t worker)>& work,
                             std::size_t threads);

// The threads that work of this size deserves: one for every per_thread units of it (rounded
// up), at least 1 and at most `most`. Starting and joining a thread costs about as much as a
// fraction of a millisecond of work, so small work is done sooner on the thread at hand.
std::size_t threads_for(std::uint64_t work, std::uint64_t per_thread, std::size_t most);

}  // namespace qor::platform
