/*
 * Gets the folders ready that setup relies on and deletes what interrupted work left behind.
 * prepare_data_root handles the data root before the media folder, because ensure_folder creates
 * just the last component of a path and needs the parent to exist. The two cleanup functions work
 * apart from it: one goes through the managed models folder itself by way of an open descriptor,
 * the other hands its folder to the conversion code and words the error.
 */
#include "app/main/setup_storage.hpp"

#include <sys/types.h>

#include <cerrno>
#include <string>

#include "app/conversion/conversion_pipeline.hpp"
#include "app/conversion/conversion_staging.hpp"
#include "app/state/app_data.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::main {
namespace {

namespace fs = std::filesystem;

// Checks one folder of the data root, creating it when missing.
Status ensure_folder(const std::string& label, const fs::path& path, mode_t mode) {
  auto info = platform::stat_path(path);
  if (info) {
    if (state::is_usable_folder(*info)) return {};
    return fail("The " + label + " is redirected or is not a directory.");
  }
  // Creation follows a not-found error alone. After another failure, such as a denied permission,
  // it is unknown what stands at the path.
  if (!info.error().not_found()) return fail("Could not inspect the " + label + ": " + info.error().message);
  // The lambda joins both steps into one Status, so a failed opening of the parent and a failed
  // creation get the same message below.
  auto created = [&]() -> Status {
    QOR_TRY(platform::ParentDir parent, platform::open_parent(path));
    QOR_CHECK(platform::make_dir_at(parent.fd.get(), parent.name, mode));
    return {};
  }();
  if (!created) {
    return fail("Could not create the " + label + " at " + path.string() + ": " + created.error().message);
  }
  return {};
}

}  // namespace

Status prepare_data_root(const platform::Layout& layout) {
  // Compares the paths without touching the disk: with root /a, /a/media passes and /a/x/media is
  // refused. The order below depends on it, since the root is then the parent that the media
  // folder needs.
  if (layout.media_dir.parent_path() != layout.data_root) {
    return fail("The default media folder escaped the standalone data root.");
  }
  QOR_CHECK(ensure_folder("standalone data root", layout.data_root, 0755));
  QOR_CHECK(ensure_folder("default media folder", layout.media_dir, 0700));
  return state::secure_app_data_dir(layout.media_dir, true);
}

Status remove_unfinished_model_staging(const fs::path& models_root) {
  if (!state::path_present(models_root)) return {};
  const std::string refused = "Refusing to clean redirected model staging: " + models_root.string();
  auto info = platform::stat_path(models_root);
  if (!info) return fail(info.error());
  if (!state::is_usable_folder(*info)) return fail(refused);
  // Does not follow a link, as the path may have changed since the check above. The listing, the
  // checks and the removals then all go through this one descriptor.
  auto dir = platform::open_dir_nofollow(models_root);
  if (!dir) {
    if (platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) return fail(refused);
    return fail(dir.error());
  }
  auto names = platform::list_dir(dir->get());
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name) || !name.starts_with(state::kModelStagingPrefix)) continue;
    auto entry = platform::stat_at(dir->get(), name);
    if (!entry) return fail(entry.error());
    if (!state::is_usable_folder(*entry)) continue;
    if (auto removed = platform::remove_tree_at(dir->get(), name); !removed) {
      return fail("Could not remove unfinished model staging " + (models_root / name).string() + ": " +
                  removed.error().message);
    }
  }
  return {};
}

Status remove_abandoned_conversion_work(const fs::path& state_dir) {
  const fs::path staging = state_dir / conversion::kConversionStagingName;
  auto removed = conversion::remove_abandoned_conversion_work(staging);
  if (!removed) return fail("Could not remove abandoned LoRA conversion work in " + staging.string() + ": " +
                            removed.error().message);
  return {};
}

}  // namespace qor::app::main
