/*
 * Keeps one folder path behind a mutex: the first record wins, and get returns a copy made under
 * the lock.
 */
#include "app/engine/resource_runtime.hpp"

namespace qor::app::engine {

bool ResourceRuntimeFolder::record(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  if (folder_) return false;
  folder_ = std::move(folder);
  return true;
}

std::optional<std::filesystem::path> ResourceRuntimeFolder::get() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

}  // namespace qor::app::engine
