#include "core/sha256_pipeline.hpp"

#include <algorithm>

namespace qor {

Sha256Pipeline::Sha256Pipeline(std::size_t chunk_size, std::size_t buffers) : chunk_size_(chunk_size) {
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
    stop_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

std::span<std::uint8_t> Sha256Pipeline::acquire() {
  if (!threaded_) {
    holding_ = true;
    acquired_ = 0;
  } else {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    acquired_ = free_.back();
    free_.pop_back();
    holding_ = true;
  }
  return {buffers_[acquired_].get(), chunk_size_};
}

void Sha256Pipeline::submit(std::size_t n) {
  if (!holding_) return;
  holding_ = false;
  n = std::min(n, chunk_size_);
  if (!threaded_) {
    hasher_.update(ByteView(buffers_[acquired_].get(), n));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (n == 0) {
      free_.push_back(acquired_);
    } else {
      jobs_.push_back({acquired_, n, false});
    }
  }
  changed_.notify_all();
}

std::uint64_t Sha256Pipeline::end_stream() {
  if (!threaded_) {
    done_.push_back(hasher_.finish());
    return next_ticket_++;
  }
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    jobs_.push_back({0, 0, true});
  }
  changed_.notify_all();
  return ticket;
}

Result<Sha256Digest> Sha256Pipeline::digest(std::uint64_t ticket) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (threaded_) lock.lock();
  if (ticket != redeemed_ || ticket >= next_ticket_) return fail("hash tickets redeemed out of order");
  if (threaded_) changed_.wait(lock, [this] { return !done_.empty(); });
  if (broken_) return fail("the hashing helper stopped unexpectedly");
  Sha256Digest out = done_.front();
  done_.pop_front();
  ++redeemed_;
  return out;
}

void Sha256Pipeline::process(const Job& job) {
  if (job.end) {
    Sha256Digest d = hasher_.finish();
    std::lock_guard lock(mutex_);
    done_.push_back(d);
    return;
  }
  hasher_.update(ByteView(buffers_[job.buffer].get(), job.bytes));
}

void Sha256Pipeline::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    const Job job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    bool failed = false;
    try {
      process(job);
    } catch (...) {
      failed = true;
    }
    lock.lock();
    if (failed) {
      // Whatever waits must still wake: the stream's digest is marked unusable.
      broken_ = true;
      if (job.end) done_.push_back(Sha256Digest{});
    }
    if (!job.end) free_.push_back(job.buffer);
    changed_.notify_all();
  }
}

}  // namespace qor
