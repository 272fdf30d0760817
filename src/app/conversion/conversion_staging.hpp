#pragma once
// Who may remove a conversion work folder. The converter makes its "<lora id>-<24 hex>" folder in
// the shared staging folder itself, so no run can lock its own folder before it exists: instead
// every live conversion holds the staging folder with a shared lock (flock) for its whole run,
// and a sweep removes work folders only while it holds the folder's exclusive lock, taken without
// waiting. The kernel drops a killed run's lock with its process, so what that run left goes at
// the next sweep; a sweep never removes the folder of a run that is still alive.
#include <cstddef>
#include <filesystem>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace qor::app::conversion {

// One conversion's share of the staging folder, from before its converter starts to its end.
class ConversionStagingHold {
 public:
  // Opens the staging folder (never through a link), sweeps it when no other conversion is alive,
  // then holds it shared. "The private LoRA staging directory is unavailable." when it cannot.
  static Result<ConversionStagingHold> acquire(const std::filesystem::path& staging_folder);

  ConversionStagingHold(ConversionStagingHold&& other) noexcept = default;
  ConversionStagingHold& operator=(ConversionStagingHold&&) = delete;
  ConversionStagingHold(const ConversionStagingHold&) = delete;
  ConversionStagingHold& operator=(const ConversionStagingHold&) = delete;

  // Unless the run succeeded, sweeps the staging folder once more when this is its only live
  // conversion, so a failed run leaves no work folder; then lets go.
  ~ConversionStagingHold();

  // The run succeeded: its own workspace removal reported what it left, the next sweep takes it.
  void succeeded() { sweep_at_end_ = false; }

 private:
  explicit ConversionStagingHold(platform::UniqueFd folder) : folder_(std::move(folder)) {}

  platform::UniqueFd folder_;
  bool sweep_at_end_ = true;
};

// The start-up sweep: removes the work folders in staging_folder when no live conversion holds it;
// how many. A staging folder that does not exist has none.
Result<std::size_t> remove_abandoned_conversion_work(const std::filesystem::path& staging_folder);

}  // namespace qor::app::conversion
