#include "formats/archive/entry_stream.hpp"

#include <optional>
#include <utility>

namespace qor::formats {
namespace {

// A failed read tells how the entry ended, or is an I/O failure.
std::optional<StreamEnd> end_of(const Error& e) {
  if (e.is(platform::ZipErrorKind::too_large)) return StreamEnd::expanded;
  if (e.is(platform::ZipErrorKind::truncated)) return StreamEnd::truncated;
  return std::nullopt;
}

}  // namespace

Error EntryStreamer::io_failure(const Error& e, const platform::ZipEntry&) { return bundle_io(e.message); }

EntryStreamer::EntryStreamer(ReadFailure read_failure) : read_failure_(read_failure), pipeline_(kEntryChunk) {}

Status EntryStreamer::stream(platform::ZipEntryReader& reader, const ChunkSink& sink, Verdict verdict) {
  StreamedEntry out;
  std::optional<Error> failure;
  bool ended_abnormally = false;
  while (true) {
    std::span<std::uint8_t> buffer = pipeline_.acquire();
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      pipeline_.submit(0);
      if (auto end = end_of(n.error())) {
        out.end = *end;
        ended_abnormally = true;
      } else {
        failure = read_failure_(n.error(), reader.entry());
      }
      break;
    }
    if (*n == 0) {
      pipeline_.submit(0);
      break;
    }
    if (sink) {
      auto taken = sink(ByteView(buffer.data(), *n));
      if (!taken || !*taken) {
        pipeline_.submit(0);
        if (taken) {
          out.end = StreamEnd::expanded;
          ended_abnormally = true;
        } else {
          failure = std::move(taken).error();
        }
        break;
      }
    }
    pipeline_.submit(*n);
    out.total += *n;
  }
  // The stream is ended either way, so the next entry starts a fresh digest.
  const std::uint64_t ticket = pipeline_.end_stream();

  if (failure || ended_abnormally) {
    QOR_CHECK(settle());
    (void)pipeline_.digest(ticket);
    if (failure) return fail(std::move(*failure));
    return verdict(out);
  }
  // This entry waits for its digest; those before it are judged as their digests come.
  pending_.push_back(Pending{ticket, std::move(out), std::move(verdict)});
  return judge_ready();
}

Status EntryStreamer::judge_first() {
  Pending pending = std::move(pending_.front());
  pending_.pop_front();
  auto digest = pipeline_.digest(pending.ticket);
  if (!digest) return fail(bundle_io(digest.error().message));
  pending.streamed.sha256 = digest_to_hex(*digest);
  return pending.verdict(pending.streamed);
}

Status EntryStreamer::judge_ready() {
  // A cap on what waits keeps the verdicts' copies few when entries are tiny.
  constexpr std::size_t kMaxPending = 1024;
  while (!pending_.empty() && (pending_.size() > kMaxPending || pipeline_.ready(pending_.front().ticket)))
    QOR_CHECK(judge_first());
  return {};
}

Status EntryStreamer::settle() {
  while (!pending_.empty()) QOR_CHECK(judge_first());
  return {};
}

EntryStreamer::Verdict EntryStreamer::exact_entry(std::uint64_t size, std::string sha256, std::string name,
                                                  EntryFailureTexts texts) {
  // The verdict may come after the caller's record is gone: it keeps copies.
  return [size, sha256 = std::move(sha256), name = std::move(name), texts](const StreamedEntry& streamed) {
    std::string_view text;
    if (streamed.end == StreamEnd::expanded) text = texts.expanded;
    else if (streamed.end == StreamEnd::truncated || streamed.total != size) text = texts.truncated;
    else if (streamed.sha256 != sha256) text = texts.mismatch;
    else return Status();
    return Status(fail(std::string(text) + name));
  };
}

Unexpected EntryStreamer::fail_after_pending(Error error) {
  if (auto earlier = settle(); !earlier) return {std::move(earlier).error()};
  return {std::move(error)};
}

}  // namespace qor::formats
