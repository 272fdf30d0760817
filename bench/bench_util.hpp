#pragma once
// Small helpers shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace qor::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The arguments of the store benchmarks: MiB of payload (default 1024), files (default 2000,
// at least 3) and the folder to work in (default the temporary folder).
struct PayloadArgs {
  std::size_t mib;
  std::size_t count;
  std::filesystem::path base;
};

inline PayloadArgs payload_args(int argc, char** argv) {
  PayloadArgs args{argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024,
                   argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000,
                   argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path()};
  if (args.count < 3) die("at least 3 files");
  return args;
}

// The best time of three runs, each after reset (which is not timed); reset runs once more at
// the end.
template <class Run, class Reset>
double best_of_three(Run run, Reset reset) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    reset();
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, seconds_since(t0));
  }
  reset();
  return best;
}

template <class Run>
double best_of_three(Run run) {
  return best_of_three(run, [] {});
}

// bytes of pseudo-random content.
inline std::string random_content(std::size_t bytes, std::mt19937_64& rng) {
  std::vector<std::uint64_t> words((bytes + 7) / 8);
  for (auto& w : words) w = rng();
  return std::string(reinterpret_cast<const char*>(words.data()), bytes);
}

// Removes a tree whose files and folders may be read-only.
inline void remove_writable(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
  fs::remove_all(path, ec);
}

}  // namespace qor::bench
