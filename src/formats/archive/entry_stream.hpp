#pragma once
// Reads archive entries to their end, hashing every byte and handing each chunk to a sink (a file
// being written, or nothing). The zip reader never yields more than the entry's declared size, so
// "expanded" means the data went on past it.
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/sha256.hpp"
#include "core/sha256_pipeline.hpp"
#include "formats/archive/bundle_error.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::formats {

// Entries are read in chunks of up to this size.
inline constexpr std::size_t kEntryChunk = 1048576;

enum class StreamEnd { complete, expanded, truncated };

struct StreamedEntry {
  StreamEnd end = StreamEnd::complete;
  std::uint64_t total = 0;  // bytes handed to the sink
  std::string sha256;       // lowercase hex of those bytes (complete only)
};

// Takes one chunk of an entry. False refuses it as more than the entry may hold: the stream ends
// as expanded and the chunk goes nowhere. A failure ends the stream with it.
using ChunkSink = std::function<Result<bool>(ByteView)>;

// The texts of the three ways an entry of a signed size and digest can fail; the entry's name
// follows each. String literals: a verdict keeps the views.
struct EntryFailureTexts {
  std::string_view expanded;   // more bytes than the size
  std::string_view truncated;  // fewer
  std::string_view mismatch;   // another digest
};

// Entries read one after another while a helper thread hashes what was read, so that reading,
// the zip reader's CRC-32 and writing overlap the SHA-256 of the same bytes. The verdict on an
// entry needs its digest and is given later (small entries are hashed in batches), but always
// before anything found in a later entry is reported: the first failure is the one reading entry
// by entry would meet.
class EntryStreamer {
 public:
  // Judges a streamed entry: its end, its byte count, its digest (complete entries only).
  using Verdict = std::function<Status(const StreamedEntry&)>;

  // How a read failure of the entry other than the size checks is reported.
  using ReadFailure = Error (*)(const Error&, const platform::ZipEntry&);
  static Error io_failure(const Error& e, const platform::ZipEntry& entry);

  explicit EntryStreamer(ReadFailure read_failure = io_failure);

  // Reads the entry to its end, each chunk to the sink (when given) and then to hashing. A read or
  // sink failure, or an entry that ended early or ran on, is reported at once (after the pending
  // verdicts); otherwise the verdict waits for the digest.
  Status stream(platform::ZipEntryReader& reader, const ChunkSink& sink, Verdict verdict);

  // The verdict on an entry that must hold exactly size bytes whose digest is sha256 (lowercase
  // hexadecimal).
  static Verdict exact_entry(std::uint64_t size, std::string sha256, std::string name, EntryFailureTexts texts);

  // Gives the pending verdicts in order. Call it before reporting a failure of one's own, and at
  // the end.
  Status settle();

  // The caller's own failure, unless a pending verdict fails first: what to return then.
  Unexpected fail_after_pending(Error error);

 private:
  struct Pending {
    std::uint64_t ticket = 0;
    StreamedEntry streamed;
    Verdict verdict;
  };

  // Gives the pending verdicts whose digests are ready, and the oldest ones beyond the cap.
  Status judge_ready();
  Status judge_first();

  ReadFailure read_failure_;
  Sha256Pipeline pipeline_;
  std::deque<Pending> pending_;  // in entry order
};

}  // namespace qor::formats
