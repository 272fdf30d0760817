#include "app/models/model_removal.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "app/models/managed_model_lookup.hpp"
#include "platform/desktop/trash.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::models {
namespace {

namespace fs = std::filesystem;

// Whether something answers at path when links are followed.
bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// What became of the context archive: nothing to say, or a warning.
std::optional<std::string_view> retire_context_archive(const platform::Layout& layout, const std::string& model_id) {
  const fs::path archive = layout.qnn_compiled_dir / model_id;
  const fs::path legacy = layout.data_root / ("model-" + model_id);
  // No archive (a link to nothing counts as none), or an older installation still using it.
  if (!exists_following(archive) || exists_following(legacy)) return std::nullopt;
  auto own = platform::stat_path(archive);
  if (!own) return kArchiveNotInspected;
  // A link or mount point is never followed or moved: the Trash must not reach outside the root.
  if (!own->is_directory() || own->redirected()) return kArchiveUnsafe;
  if (!platform::move_to_trash(layout.home_trash, archive)) return kArchiveNotMoved;
  return std::nullopt;
}

}  // namespace

Result<json::Value> remove_managed_model(const platform::Layout& layout, std::string_view model_id) {
  QOR_TRY(InstalledModel found, find_managed_model_for_removal(layout, model_id));
  if (auto moved = platform::move_to_trash(layout.home_trash, found.folder); !moved) {
    return fail("Could not move the model package to the Recycle Bin: " + moved.error().message);
  }
  const std::optional<std::string_view> warning = retire_context_archive(layout, std::string(model_id));
  json::Object out;
  out.push_back("cleanupWarning", warning ? json::Value(std::string(*warning)) : json::Value(nullptr));
  out.push_back("name", found.manifest.name);
  out.push_back("ok", true);
  out.push_back("packageId", found.manifest.package_id);
  out.push_back("recoverable", true);
  return json::Value(std::move(out));
}

}  // namespace qor::app::models
