#pragma once
// Work split into consecutive chunks, each on a scoped thread of its own, all started at once.
#include <cstddef>
#include <functional>
#include <vector>

namespace qor::platform {

// Splits [0, count) into consecutive chunks of chunk_size (the last may be shorter) and runs
// work(begin, end) for each, every chunk on its own thread; a chunk no thread can be had for runs
// on the caller's thread. Returns once every chunk has ended, with whether each ran to its end
// (work that throws did not). No chunks for count 0; chunk_size 0 means one chunk.
std::vector<bool> run_chunks(std::size_t count, std::size_t chunk_size,
                             const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace qor::platform
