/*
 * Moves hashing to a helper thread that works through a queue of jobs, each a buffer of bytes plus
 * the offsets where streams end. The caller's side fills filling_ without a lock, and hand_over()
 * queues it, or hashes it on the spot when there is no helper. Buffers, jobs and finished digests
 * pass between the two threads under mutex_, with changed_ waking whichever side waits. One hasher
 * runs through the jobs in order, so a stream may span several buffers and digests come out in
 * ticket order.
 */
#include "core/sha256_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace qor {

Sha256Pipeline::Sha256Pipeline(std::size_t chunk_size, std::size_t buffers) : chunk_size_(chunk_size) {
  // With two buffers, one can be filled while the other is hashed.
  buffers = std::max<std::size_t>(buffers, 2);
  for (std::size_t i = 0; i < buffers; ++i) {
    buffers_.push_back(std::make_unique<std::uint8_t[]>(chunk_size_));
    free_.push_back(i);
  }
  try {
    helper_ = std::thread([this] { run(); });
    threaded_ = true;
  } catch (...) {
    // No thread to be had: the caller's thread hashes.
  }
}

Sha256Pipeline::~Sha256Pipeline() {
  if (!threaded_) return;
  {
    std::lock_guard lock(mutex_);
    // The helper looks at stop_ before the queue, so jobs still waiting are dropped; the one being
    // hashed is finished before join() returns.
    stop_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

std::span<std::uint8_t> Sha256Pipeline::acquire() {
  if (filling_.buffer == kNoBuffer) {
    std::unique_lock lock(mutex_);
    // Without a helper every buffer is back by the time its job is handed over.
    changed_.wait(lock, [this] { return !free_.empty(); });
    filling_.buffer = free_.back();
    free_.pop_back();
  }
  // The room starts behind the bytes of earlier small streams, which is how they come to share a
  // buffer.
  return {buffers_[filling_.buffer].get() + filling_.filled, chunk_size_ - filling_.filled};
}

void Sha256Pipeline::submit(std::size_t n) {
  if (filling_.buffer == kNoBuffer) return;
  // For a chunk size of 1 MiB the buffer goes once more than 917504 bytes are filled, leaving less
  // than 131072.
  filling_.filled += std::min(n, chunk_size_ - filling_.filled);
  // A nearly full buffer goes now: the rest would only make short reads.
  if (chunk_size_ - filling_.filled < chunk_size_ / 8) hand_over();
}

std::uint64_t Sha256Pipeline::end_stream() {
  filling_.ends.push_back(filling_.filled);
  return next_ticket_++;
}

bool Sha256Pipeline::ready(std::uint64_t ticket) const {
  // Tickets count from 0 and digests finish in that order, so ticket 0 is ready once the count
  // reaches 1.
  return hashed_.load(std::memory_order_acquire) > ticket;
}

void Sha256Pipeline::hand_over() {
  Job job = std::exchange(filling_, Job{});
  handed_ends_ += job.ends.size();
  if (job.filled == 0 && job.buffer != kNoBuffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(job.buffer);  // an empty buffer carries no bytes
    job.buffer = kNoBuffer;
  }
  // Ends without a buffer still make a job: they belong to empty streams, or to one whose bytes
  // went with earlier jobs.
  if (job.buffer == kNoBuffer && job.ends.empty()) return;
  if (threaded_) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
    return;
  }
  std::vector<Sha256Digest> digests;
  process(job, digests);
  std::lock_guard lock(mutex_);
  done_.insert(done_.end(), digests.begin(), digests.end());
  hashed_.fetch_add(digests.size(), std::memory_order_release);
  if (job.buffer != kNoBuffer) free_.push_back(job.buffer);
}

Result<Sha256Digest> Sha256Pipeline::digest(std::uint64_t ticket) {
  if (ticket != redeemed_ || ticket >= next_ticket_) return fail("hash tickets redeemed out of order");
  // The stream's end still sits in filling_, and without this hand-over the wait below would never
  // finish.
  if (ticket >= handed_ends_) hand_over();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !done_.empty(); });
  if (broken_) return fail("the hashing helper stopped unexpectedly");
  Sha256Digest out = done_.front();
  done_.pop_front();
  ++redeemed_;
  return out;
}

void Sha256Pipeline::process(const Job& job, std::vector<Sha256Digest>& digests) {
  const std::uint8_t* data = job.buffer == kNoBuffer ? nullptr : buffers_[job.buffer].get();
  std::size_t at = 0;
  // Ends {100, 100} with 150 bytes filled give the digest of bytes 0 to 99, then that of an empty
  // stream.
  for (std::size_t end : job.ends) {
    if (end > at) hasher_.update(ByteView(data + at, end - at));
    digests.push_back(hasher_.finish());
    at = end;
  }
  // Bytes behind the last end, 100 to 149 in that example, belong to the open stream; they stay in
  // the hasher until a later job brings its end.
  if (job.filled > at) hasher_.update(ByteView(data + at, job.filled - at));
}

void Sha256Pipeline::run() noexcept {
  std::unique_lock lock(mutex_);
  std::vector<Sha256Digest> digests;
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    const Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Hashing runs unlocked, so the caller can queue jobs and take free buffers meanwhile.
    lock.unlock();
    digests.clear();
    bool failed = false;
    try {
      digests.reserve(job.ends.size());
      process(job, digests);
    } catch (...) {
      failed = true;
    }
    lock.lock();
    if (failed) {
      // Whatever waits must still wake: the streams' digests are marked unusable.
      broken_ = true;
      // One placeholder per ended stream keeps the count in step with the tickets; digest() checks
      // broken_ before it would hand one out.
      digests.resize(job.ends.size());
    }
    done_.insert(done_.end(), digests.begin(), digests.end());
    hashed_.fetch_add(digests.size(), std::memory_order_release);
    if (job.buffer != kNoBuffer) free_.push_back(job.buffer);
    changed_.notify_all();
  }
}

Result<FedStream> feed_fd(Sha256Pipeline& pipeline, int fd, const ChunkView& also) {
  FedStream out;
  Status status;
  for (;;) {
    std::span<std::uint8_t> buffer = pipeline.acquire();
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) {
      status = fail(std::move(n).error());
    } else if (*n > 0) {
      status = add_stream_bytes(out.byte_count, *n);
    }
    // The end, a failed read or an overflow: nothing more of the room is taken.
    if (!status || *n == 0) {
      pipeline.submit(0);
      break;
    }
    if (also) also(ByteView(buffer.data(), *n));
    pipeline.submit(*n);
  }
  // The stream is closed before the status is returned. After a failure the caller never gets this
  // ticket, and since digest() insists on strict order, no later one can be redeemed either.
  out.ticket = pipeline.end_stream();
  QOR_CHECK(status);
  return out;
}

}  // namespace qor
