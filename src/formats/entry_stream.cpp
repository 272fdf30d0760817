/*
 * Drains one zip entry, giving each chunk to the sink before it is hashed and counted. A size
 * mismatch is a successful result with its end state set, so callers must look at end before using
 * the digest.
 */
#include "formats/entry_stream.hpp"

namespace qor::formats {

BundleResult<StreamedEntry> stream_entry(platform::ZipEntryReader& reader, std::span<std::uint8_t> buffer,
                                         const ChunkSink& sink) {
  StreamedEntry out;
  Sha256 hasher;
  while (true) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      if (n.error().kind == platform::ZipErrorKind::too_large) out.end = StreamEnd::expanded;
      else if (n.error().kind == platform::ZipErrorKind::truncated) out.end = StreamEnd::truncated;
      else return fail(BundleError::io(n.error().message()));
      return out;
    }
    if (*n == 0) break;
    ByteView chunk(buffer.data(), *n);
    // A sink's failure ends the stream at once.
    if (sink) QOR_CHECK(sink(chunk));
    hasher.update(chunk);
    out.total += *n;
  }
  out.sha256 = digest_to_hex(hasher.finish());
  return out;
}

}  // namespace qor::formats
