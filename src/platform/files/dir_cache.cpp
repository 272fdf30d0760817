#include "platform/files/dir_cache.hpp"

#include <algorithm>

namespace qor::platform {

int DirCache::find(std::string_view key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return -1;
  it->second.used = ++clock_;
  return it->second.fd.get();
}

int DirCache::keep(std::string key, UniqueFd fd) {
  if (slots_.size() >= capacity_) {
    // A miss costs an open anyway; a scan of a few dozen slots is small beside it.
    auto oldest = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    slots_.erase(oldest);
  }
  auto& slot = slots_[std::move(key)];
  slot = Slot{std::move(fd), ++clock_};
  return slot.fd.get();
}

}  // namespace qor::platform
