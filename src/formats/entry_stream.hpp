#pragma once
// Reads one archive entry to its end through a caller's buffer, hashing every byte and handing
// each chunk to a sink (a file being written, or nothing). The zip reader never yields more than
// the entry's declared size, so "expanded" means the data went on past it.
#include <cstdint>
#include <functional>
#include <span>

#include "core/bytes.hpp"
#include "core/sha256.hpp"
#include "formats/bundle_error.hpp"
#include "platform/zip_reader.hpp"

namespace qor::formats {

// One buffer of this size serves every entry a reader or an extraction streams.
inline constexpr std::size_t kEntryChunk = 1048576;

enum class StreamEnd { complete, expanded, truncated };

struct StreamedEntry {
  StreamEnd end = StreamEnd::complete;
  std::uint64_t total = 0;  // bytes handed to the sink
  std::string sha256;       // lowercase hex of those bytes (complete only)
};

using ChunkSink = std::function<BundleResult<void>(ByteView)>;

// Read failures other than the size checks (CRC mismatch included) are I/O failures.
BundleResult<StreamedEntry> stream_entry(platform::ZipEntryReader& reader, std::span<std::uint8_t> buffer,
                                         const ChunkSink& sink = {});

}  // namespace qor::formats
