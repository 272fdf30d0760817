/*
 * Prepares the model storage folders and compares free space with what an install needs. Folders
 * are created before they are examined, because both the space query and the redirect test need
 * something that exists. Failures come back as text and nothing created is removed.
 */
#include "app/models/install_space.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include "app/state/app_data.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;

// A folder that is already there is not an error, so repeated calls are fine.
Status create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Result<std::uint64_t> available_disk_space(const fs::path& path) {
  auto dir = platform::open_dir(path);
  if (!dir) return fail("Could not determine free space for " + path.string() + ": " + dir.error().message);
  auto free = platform::free_space(dir->get());
  if (!free) return fail("Could not determine free space for " + path.string() + ": " + free.error().message);
  return *free;
}

Status model_install_size(const platform::Layout& layout, std::uint64_t required) {
  QOR_CHECK(create_folder(layout.managed_models_dir));
  QOR_TRY(std::uint64_t free, available_disk_space(layout.managed_models_dir));
  // The twentieth takes over above 10,737,418,240 bytes: 20,000,000,000 required gives a margin of
  // 1,000,000,000, while 1,000,000,000 required gets the minimum of 536,870,912.
  const std::uint64_t margin = std::max(required / 20, kMinimumSafetySpace);
  // Compared by subtraction, so the sum below cannot wrap to a small number and pass.
  if (required > std::numeric_limits<std::uint64_t>::max() - margin) {
    return fail("Install size exceeds the supported range.");
  }
  if (free < required + margin) {
    return fail("This package needs " + std::to_string(required) + " bytes plus " + std::to_string(margin) +
                " bytes of safety space, but only " + std::to_string(free) + " bytes are available on the model drive.");
  }
  return {};
}

Status model_storage_roots(const platform::Layout& layout) {
  for (const fs::path& root : {layout.managed_models_dir, layout.qnn_compiled_dir}) {
    QOR_CHECK(create_folder(root));
    auto info = platform::stat_path(root);
    if (!info) return fail(info.error().message);
    // Comes before the restriction below, which would otherwise be applied to a redirected root.
    if (!info->is_directory() || info->redirected()) {
      return fail("The model storage root is redirected or unsafe: " + root.string());
    }
    QOR_CHECK(state::secure_app_data_dir(root, true));
  }
  return {};
}

}  // namespace qor::app::models
