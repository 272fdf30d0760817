#pragma once
// Folders opened by a key and kept for the next look, a bounded number at a time: a runtime
// spreads its files over thousands of folders, and one descriptor held per folder would run into
// the open-file limit. Paths visited in order hit the few most recent folders.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace qor::platform {

inline constexpr std::size_t kDirCacheCapacity = 32;

class DirCache {
 public:
  explicit DirCache(std::size_t capacity = kDirCacheCapacity) : capacity_(capacity < 2 ? 2 : capacity) {}

  // The folder kept under key, or -1.
  int find(std::string_view key);
  // Keeps fd under key (which must not be kept yet), closing the least recently used folder when
  // full. A descriptor handed out stays open until the capacity - 1 more recently used are kept
  // after it.
  int keep(std::string key, UniqueFd fd);
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    UniqueFd fd;
    std::uint64_t used = 0;
  };
  std::map<std::string, Slot, std::less<>> slots_;
  std::uint64_t clock_ = 0;
  std::size_t capacity_;
};

}  // namespace qor::platform
