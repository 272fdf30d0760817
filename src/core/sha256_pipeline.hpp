#pragma once
// SHA-256 computed on a helper thread while the caller reads on: the caller fills a buffer, hands
// it over and fills the next one, so reading (and whatever the caller checks while it reads)
// overlaps hashing. Streams are hashed one after another in the order their bytes are handed
// over; each ended stream's digest is fetched with the ticket its end returned. Without a thread
// to be had, the hashing happens on the caller's thread, with the same results.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "core/sha256.hpp"

namespace qor {

class Sha256Pipeline {
 public:
  // buffers of chunk_size bytes each (at least 2).
  explicit Sha256Pipeline(std::size_t chunk_size, std::size_t buffers = 3);
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  // A buffer to fill, once the helper has released one. Each acquire() is followed by one
  // submit() before the next acquire().
  std::span<std::uint8_t> acquire();
  // Hands the first n bytes of the acquired buffer over as the next bytes of the open stream; with
  // n 0 the buffer just goes back.
  void submit(std::size_t n);
  // Ends the open stream and opens the next one; the ticket gives the ended stream's digest.
  std::uint64_t end_stream();
  // The digest of the stream that ticket ended, once it is hashed. Tickets are redeemed once
  // each, in the order they were given. Fails only when the helper stopped unexpectedly.
  Result<Sha256Digest> digest(std::uint64_t ticket);

 private:
  struct Job {
    std::size_t buffer = 0;  // chunk jobs
    std::size_t bytes = 0;
    bool end = false;        // end-of-stream jobs
  };

  void run() noexcept;
  void process(const Job& job);

  std::size_t chunk_size_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::size_t acquired_ = 0;
  bool holding_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;  // jobs queued, buffers freed, digests done, stop
  std::vector<std::size_t> free_;
  std::deque<Job> jobs_;
  std::deque<Sha256Digest> done_;    // digests of ended streams not yet redeemed, in ticket order
  std::uint64_t next_ticket_ = 0;    // the ticket the next end_stream() returns
  std::uint64_t redeemed_ = 0;       // tickets below this were redeemed
  bool stop_ = false;
  bool broken_ = false;              // the helper stopped unexpectedly

  Sha256 hasher_;
  std::thread helper_;
  bool threaded_ = false;
};

}  // namespace qor
