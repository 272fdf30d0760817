/*
 * Offers files of an older installation for hard-linking into a new one. A caller opens the
 * source, asks candidate() for a file of the declared size, checks its content itself and then
 * passes the same open file to link_candidate(). Both calls reach the file through folder
 * descriptors that folder_of() keeps open.
 */
#include "app/models/reuse_source.hpp"

#include <cerrno>

#include "app/models/install_paths.hpp"
#include "platform/files/dirs.hpp"

namespace qor::app::models {
namespace {

// Errors that only say there is no usable file at the name.
bool means_absent(const Error& e) {
  // ENXIO: a socket, which cannot be opened at all.
  return e.not_found() || platform::unsafe(e) || e.code == ENOTDIR || e.code == ENXIO;
}

}  // namespace

ReuseSource ReuseSource::open(const std::optional<std::filesystem::path>& folder) {
  ReuseSource out;
  if (!folder) return out;
  // A failed open is not an error: root_ stays unset, empty() is true and candidate() then returns
  // nothing.
  if (auto fd = platform::open_dir_nofollow(*folder)) {
    out.root_ = std::move(fd).value();
    out.path_ = *folder;
  }
  return out;
}

int ReuseSource::folder_of(std::string_view rel) {
  const std::string_view folder = split_relative_path(rel).folder;
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    auto opened = platform::walk_dir(root_.get(), std::filesystem::path(folder));
    // A failed walk is stored as an empty descriptor, so a missing folder is tried once and
    // answers -1 from then on. The map owns the descriptors; callers must not close them.
    it = folders_.emplace(std::string(folder), opened ? std::move(opened).value() : platform::UniqueFd()).first;
  }
  return it->second.get();
}

Result<std::optional<platform::OpenFile>> ReuseSource::candidate(std::string_view rel, std::uint64_t size) {
  using None = std::optional<platform::OpenFile>;
  if (empty()) return None();
  const int folder = folder_of(rel);
  if (folder < 0) return None();
  auto file = platform::open_at(folder, split_relative_path(rel).name, platform::Access::read);
  if (!file) {
    if (means_absent(file.error())) return None();
    return fail(file.error());
  }
  // The size comparison spares the caller from hashing a file that cannot match.
  if (!file->info.is_regular() || file->info.redirected() || file->info.size != size) return None();
  return None(std::move(file).value());
}

Result<bool> ReuseSource::link_candidate(std::string_view rel, const platform::OpenFile& candidate,
                                         int target_dir, std::string_view target_name) {
  const int folder = folder_of(rel);
  QOR_CHECK(platform::link_at(folder, split_relative_path(rel).name, target_dir, target_name));
  auto linked = platform::stat_at(target_dir, target_name);
  // A failed lookup of the new link counts as a mismatch too.
  if (linked && linked->id == candidate.info.id) return true;
  (void)platform::remove_file_at(target_dir, target_name);
  return false;
}

}  // namespace qor::app::models
