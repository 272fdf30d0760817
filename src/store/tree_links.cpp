#include "store/tree_links.hpp"

#include "platform/dirs.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kTreeFolderMode = 0755;

}  // namespace

StoreResult<int> TreeLinker::folder_for(const std::string& record_path) {
  const std::size_t slash = record_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return store_fail("payload path has no parent: " + record_path);
  std::string rel = record_path.substr(0, slash);
  if (int known = folders_.find(rel); known >= 0) return known;
  auto made = platform::make_dirs(tree_.get(), rel, kTreeFolderMode);
  if (!made) return fail(io_error_at(made.error(), tree_ / rel));
  return folders_.keep(std::move(rel), std::move(made).value());
}

StoreResult<LinkSource> TreeLinker::link(const FileRecord& record, const fs::path& object, LinkCountMap& link_counts) {
  QOR_TRY(LinkSource source, acquire_link_source(store_root_, record, object, link_counts, object_folders_));
  QOR_TRY(int folder, folder_for(record.path));
  const int class_dir = dirs_.object_class(record.executable).get();
  const std::string source_name = source.path.filename().native();
  const std::string_view leaf = last_component(record.path);
  auto linked = platform::link_at(class_dir, source_name, folder, leaf);
  if (!linked) {
    return store_fail(std::string(messages_.link_failed) + " " + record.path + ": " + linked.error().message() +
                      "; copying is forbidden");
  }
  const fs::path destination = tree_ / record.path;
  auto from = platform::stat_at(class_dir, source_name);
  if (!from) return fail(io_error_at(from.error(), source.path));
  auto to = platform::stat_at(folder, leaf);
  if (!to) return fail(io_error_at(to.error(), destination));
  if (from->id != to->id) return store_fail(std::string(messages_.not_same) + " " + record.path);
  return source;
}

}  // namespace qor::store
