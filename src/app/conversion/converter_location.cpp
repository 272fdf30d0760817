/*
 * Finds the two files a conversion runs: the Python interpreter and the converter script. The
 * interpreter comes from the launch catalog or, failing that, from a plain file in the runtime
 * folder. The script is found by walking up from the bundled engine to the runtime root and adding
 * the name given by the contract's family, and it is returned only after its resolved path is
 * shown to lie under that root.
 */
#include "app/conversion/converter_location.hpp"

#include <algorithm>
#include <system_error>

#include "app/conversion/converter_family.hpp"
#include "app/engine/engine_launch.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::conversion {
namespace {

namespace fs = std::filesystem;

// Whether path is root or lies below it, compared name by name (so "/a/bc" is not below "/a/b").
bool lies_under(const fs::path& path, const fs::path& root) {
  // The comparison stops at the shorter path. For root "/a/b" and path "/a" the path runs out
  // first, root_end is not at the end and the answer is false; a path equal to root counts as
  // under it.
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)path_end;
  return root_end == root.end();
}

}  // namespace

Result<fs::path> require_torch_media_runtime(engine::RuntimeCatalogSource& catalogs,
                                             const std::optional<fs::path>& runtime_folder) {
  QOR_TRY(engine::RuntimeLaunchCatalog catalog, catalogs.load_runtime_launch_catalog());
  if (auto provider = engine::find_capability_provider(catalog, engine::kMediaCapability)) return *provider;
  // The fallback is tried only when the catalog loaded but names no provider; a catalog that fails
  // to load has already returned its error.
  if (runtime_folder) {
    if (auto fallback = engine::existing_plain_file(*runtime_folder, engine::kMediaPython)) return *fallback;
  }
  return fail("Install and activate the trusted Torch/media runtime before converting a LoRA.");
}

Result<fs::path> locate_lora_converter_script(const studio::ImageModelLoraContract& first,
                                              const std::optional<fs::path>& runtime_folder) {
  QOR_TRY(fs::path engine_script, engine::locate_bundled_engine(runtime_folder));
  fs::path root = engine_script;
  // Three steps turn "/r/a/b/engine.py" into "/r". The check is needed because the parent of "/"
  // is "/" again, so a path that is too short would otherwise end quietly at the file system root.
  for (int up = 0; up < 3; ++up) {
    if (!root.has_relative_path()) return fail("The trusted service runtime layout is invalid.");
    root = root.parent_path();
  }
  std::error_code ec;
  // The root is resolved as well as the script, because lies_under compares names: a link above
  // the runtime would otherwise make a script inside it look outside.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("The trusted service runtime root is unavailable.");
  QOR_TRY(const ConverterFamily* family, converter_family_of(first));

  const fs::path candidate = canonical_root / "scripts" / family->script_name;
  // The candidate is examined before it is resolved, since the canonical path no longer shows
  // whether its last name was a link.
  auto info = platform::stat_path(candidate);
  if (!info) return fail("The trusted LoRA converter is missing. Repair the service runtime.");
  const fs::path script = fs::canonical(candidate, ec);
  if (ec) return fail("The trusted LoRA converter is invalid.");
  // A link, a mount point, a folder or a special file is never run, nor anything that resolves
  // outside the runtime.
  if (!info->is_regular() || info->redirected() || !lies_under(script, canonical_root)) {
    return fail("The trusted LoRA converter is redirected or outside the runtime.");
  }
  return script;
}

}  // namespace qor::app::conversion
