#pragma once
// Small helpers shared by the benchmarks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qor::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace qor::bench
