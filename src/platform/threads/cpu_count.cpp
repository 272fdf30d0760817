/*
 * Counts the processors in the calling thread's affinity mask, else asks the standard library for
 * its count.
 */
#include "platform/threads/cpu_count.hpp"

#include <sched.h>

#include <thread>

namespace qor::platform {

unsigned available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace qor::platform
