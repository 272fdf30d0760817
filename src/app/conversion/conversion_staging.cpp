#include "app/conversion/conversion_staging.hpp"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "formats/conversion/lora_conversion_workspace.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/file_lock.hpp"

namespace qor::app::conversion {
namespace {

namespace fs = std::filesystem;
using platform::LockMode;

constexpr std::string_view kStagingUnavailable = "The private LoRA staging directory is unavailable.";

// Removes every work folder in the staging folder open at fd, whose exclusive lock the caller
// holds. Links and other entries under a work folder's name are left alone.
Result<std::size_t> sweep(int fd) {
  QOR_TRY(std::vector<std::string> names, platform::list_dir(fd));
  std::size_t removed = 0;
  for (const std::string& name : names) {
    if (!formats::is_conversion_work_folder_name(name)) continue;
    auto info = platform::describe_at(fd, name);
    if (!info) {
      if (info.error().not_found()) continue;
      return fail(std::move(info).error());
    }
    if (!info->is_directory() || info->redirected()) continue;
    QOR_CHECK(platform::remove_tree_at(fd, name));
    ++removed;
  }
  return removed;
}

// The sweep when no live conversion holds the folder; none when one does.
Result<std::size_t> sweep_if_unheld(int fd) {
  QOR_TRY(bool alone, platform::lock_descriptor(fd, LockMode::exclusive, false));
  if (!alone) return std::size_t{0};
  return sweep(fd);
}

}  // namespace

Result<ConversionStagingHold> ConversionStagingHold::acquire(const fs::path& staging_folder) {
  auto folder = platform::open_dir_nofollow(staging_folder);
  if (!folder) return fail(std::string(kStagingUnavailable));
  // A leftover that cannot be removed now is no reason to refuse this conversion.
  (void)sweep_if_unheld(folder->get());
  // From exclusive (or none) to shared: a sweep that slips in between finds no folder of this run.
  if (!platform::lock_descriptor(folder->get(), LockMode::shared, true)) return fail(std::string(kStagingUnavailable));
  return ConversionStagingHold(std::move(folder).value());
}

ConversionStagingHold::~ConversionStagingHold() {
  if (folder_ && sweep_at_end_) (void)sweep_if_unheld(folder_.get());
}

Result<std::size_t> remove_abandoned_conversion_work(const fs::path& staging_folder) {
  auto folder = platform::open_dir_nofollow(staging_folder);
  if (!folder) {
    if (folder.error().not_found()) return std::size_t{0};
    return fail(std::move(folder).error());
  }
  return sweep_if_unheld(folder->get());
}

}  // namespace qor::app::conversion
