/*
 * Runs one piece of work over consecutive ranges in parallel and joins every thread before
 * returning, so work may be held by reference.
 */
#include "platform/parallel_chunks.hpp"

#include <algorithm>
#include <thread>

namespace qor::platform {

std::vector<bool> run_chunks(std::size_t count, std::size_t chunk_size,
                             const std::function<void(std::size_t begin, std::size_t end)>& work) {
  if (count == 0) return {};
  if (chunk_size == 0) chunk_size = count;
  // Rounds up: count 10 in chunks of 4 gives 3, covering [0, 4), [4, 8) and [8, 10).
  const std::size_t chunks = (count + chunk_size - 1) / chunk_size;
  // Written by each chunk's own thread only; read after every thread is joined.
  std::vector<char> ended(chunks, 0);
  auto run = [&](std::size_t chunk) noexcept {
    try {
      work(chunk * chunk_size, std::min(count, (chunk + 1) * chunk_size));
      // Skipped when work throws; the exception is swallowed, since leaving a thread it would end
      // the program.
      ended[chunk] = 1;
    } catch (...) {
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(chunks);
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    try {
      threads.emplace_back(run, chunk);
    } catch (...) {
      run(chunk);
    }
  }
  for (auto& thread : threads) thread.join();
  return {ended.begin(), ended.end()};
}

}  // namespace qor::platform
