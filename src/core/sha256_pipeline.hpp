#pragma once
// SHA-256 computed on a helper thread while the caller reads on: the caller fills a buffer, hands
// it over and fills the next one, so reading (and whatever the caller checks while it reads)
// overlaps hashing. Streams are hashed one after another in the order their bytes are handed
// over; each ended stream's digest is fetched with the ticket its end returned. Small streams
// share a buffer, which goes to the helper once it is full or a digest in it is asked for: a
// hand-over per small file costs more than hashing the file. Without a thread to be had, the
// hashing happens on the caller's thread, with the same results.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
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

  // Room to fill: what is left of the buffer being filled, or a fresh buffer once the helper has
  // released one. Each acquire() is followed by one submit() before the next acquire().
  std::span<std::uint8_t> acquire();
  // Takes the first n bytes of the acquired room as the next bytes of the open stream (0: none).
  void submit(std::size_t n);
  // Ends the open stream and opens the next one; the ticket gives the ended stream's digest.
  std::uint64_t end_stream();
  // Whether the digest of ticket is hashed, so that digest() would not wait.
  bool ready(std::uint64_t ticket) const;
  // The digest of the stream that ticket ended, once it is hashed (what waits to be handed over
  // goes first). Tickets are redeemed once each, in the order they were given. Fails only when the
  // helper stopped unexpectedly.
  Result<Sha256Digest> digest(std::uint64_t ticket);

 private:
  static constexpr std::size_t kNoBuffer = static_cast<std::size_t>(-1);

  // Bytes of one buffer (or none) and the offsets in them at which streams end, in order.
  struct Job {
    std::size_t buffer = kNoBuffer;
    std::size_t filled = 0;
    std::vector<std::size_t> ends;
  };

  void hand_over();
  void process(const Job& job, std::vector<Sha256Digest>& digests);
  void run() noexcept;

  std::size_t chunk_size_;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  Job filling_;                      // the job being filled, not yet handed over
  std::uint64_t handed_ends_ = 0;    // streams whose end was handed over

  std::mutex mutex_;
  std::condition_variable changed_;  // jobs queued, buffers freed, digests done, stop
  std::vector<std::size_t> free_;
  std::deque<Job> jobs_;
  std::deque<Sha256Digest> done_;    // digests of ended streams not yet redeemed, in ticket order
  std::atomic<std::uint64_t> hashed_{0};  // streams whose digest is in done_ or redeemed
  std::uint64_t next_ticket_ = 0;    // the ticket the next end_stream() returns
  std::uint64_t redeemed_ = 0;       // tickets below this were redeemed
  bool stop_ = false;
  bool broken_ = false;              // the helper stopped unexpectedly

  Sha256 hasher_;
  std::thread helper_;
  bool threaded_ = false;
};

// What feed_fd handed to a pipeline: the ticket of the stream's digest and its byte count.
struct FedStream {
  std::uint64_t ticket = 0;
  std::uint64_t byte_count = 0;
};

// Shown each chunk on the reading thread before the chunk is handed over for hashing (to sum a
// CRC-32 of the same buffers, say).
using ChunkView = std::function<void(ByteView)>;

// Hands the descriptor's bytes, from its offset to its end, to the pipeline's open stream and ends
// the stream. Errors: the system's text of a failed read, "stream byte count overflow"; the stream
// is ended either way, and its ticket is not redeemable after a failure: the pipeline is spent.
Result<FedStream> feed_fd(Sha256Pipeline& pipeline, int fd, const ChunkView& also = {});

}  // namespace qor
