#pragma once
// The folder "runtime" among the shell's resources: recorded once by setup when it exists, read
// afterwards from any thread (the engine launch looks for its fallback interpreter there).
#include <filesystem>
#include <mutex>
#include <optional>

namespace qor::app::engine {

class ResourceRuntimeFolder {
 public:
  // Records folder unless one was recorded before; true when this call recorded it.
  bool record(std::filesystem::path folder);
  // The recorded folder; unset when setup found none.
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace qor::app::engine
