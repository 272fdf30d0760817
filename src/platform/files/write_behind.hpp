#pragma once
// Starting the disk writes of new files while they are still being filled, so that the one flush
// that makes a batch of new files durable finds their pages on their way already and the disk
// works while the processor copies and hashes. Measured here: 1 GiB in 16 MiB files, flushed at
// its end, spent 0.55 s in the flush; with each file's writes started as it was filled, 0.04 to
// 0.07 s. Starting them costs the kernel work of sending the pages (and waits for room in the
// device's queue), about a third of a second a GiB, so it is done on a thread beside the writer
// when one can be had.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fd.hpp"
#include "platform/threads/parallel_chunks.hpp"

namespace qor::platform {

// The thread that starts the writes for every file of one extraction; its destructor lets the
// writes asked for be started and joins it. Without a thread to be had, each start happens on
// the writer's thread.
class WriteBehindQueue {
 public:
  WriteBehindQueue();
  ~WriteBehindQueue();
  WriteBehindQueue(const WriteBehindQueue&) = delete;
  WriteBehindQueue& operator=(const WriteBehindQueue&) = delete;

  // Starts writing bytes [from, from + length) of the file; the file stays open until then.
  void start(std::shared_ptr<const UniqueFd> file, std::uint64_t from, std::uint64_t length);

 private:
  struct Range {
    std::shared_ptr<const UniqueFd> file;
    std::uint64_t from = 0;
    std::uint64_t length = 0;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Range> ranges_;
  bool stop_ = false;
  std::optional<LoanedThread> worker_;  // last: joined before the rest goes
};

// One file being filled, from its start: every few MiB its new bytes are handed to the queue, and
// the rest when it is complete. Files under 1 MiB are left to the flush that follows.
class WriteBehind {
 public:
  WriteBehind(WriteBehindQueue& queue, int fd) : queue_(queue), fd_(fd) {}

  // Counts n more bytes written at the end of the file.
  void wrote(std::size_t n);
  // Starts the writes of what is left; call it once the file is complete.
  void finish();

 private:
  void start();

  WriteBehindQueue& queue_;
  int fd_;
  std::shared_ptr<const UniqueFd> file_;  // a duplicate of fd_ for the queue, made at the first start
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace qor::platform
