/*
 * Builds a deployment tree out of hard links. For each record TreeLinker gets an open descriptor
 * of the parent folder from TreeFolders, links the object or shard there under the last component
 * of the record's path, and compares file identities to prove the result. link chooses its source
 * through acquire_link_source, while link_known skips that step as long as the object has room.
 * Both work with the caller's map of link counts, and opened folders are kept between calls.
 */
#include "store/tree_links.hpp"

#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kTreeFolderMode = 0755;

}  // namespace

Result<int> TreeFolders::folder_for(std::string_view record_path) {
  const std::size_t slash = record_path.rfind('/');
  // Both "tool" and "/tool" are refused here, while "lib/x/a.so" goes on with the folder "lib/x".
  if (slash == std::string_view::npos || slash == 0) {
    return fail("payload path has no parent: " + std::string(record_path));
  }
  const std::string_view rel = record_path.substr(0, slash);
  if (int known = folders_.find(rel); known >= 0) return known;
  // The nearest kept ancestor (or the tree), then one level at a time below it.
  int parent = tree_.get();
  std::size_t begin = 0;
  // The search goes from the deepest ancestor upwards. For "a/b/c" with only "a" kept, it tries
  // "a/b", then finds "a" and sets begin to 2, so the loop below makes "a/b" and "a/b/c". The test
  // for up > 0 keeps up - 1 from wrapping.
  for (std::size_t up = rel.rfind('/'); up != std::string_view::npos && up > 0; up = rel.rfind('/', up - 1)) {
    if (int kept = folders_.find(rel.substr(0, up)); kept >= 0) {
      parent = kept;
      begin = up + 1;
      break;
    }
  }
  for (;;) {
    // At the last component find returns npos, which min turns into the length of rel; that value
    // also ends the loop.
    const std::size_t end = std::min(rel.find('/', begin), rel.size());
    auto made = platform::make_dir_at(parent, rel.substr(begin, end - begin), kTreeFolderMode);
    if (!made) return fail(io_error_at(made.error(), tree_ / rel.substr(0, end)));
    // The folder just made stays kept: only a less recent one makes room.
    parent = folders_.keep(std::string(rel.substr(0, end)), std::move(made).value());
    if (end == rel.size()) return parent;
    begin = end + 1;
  }
}

Result<TreeLink> TreeLinker::link_from(const FileRecord& record, LinkSource source, const FileInfo& source_look) {
  QOR_TRY(int folder, folders_.folder_for(record.path));
  const int class_dir = dirs_.object_class(record.executable).get();
  const std::string source_name = source.path.filename().native();
  const std::string_view leaf = last_component(record.path);
  auto linked = platform::link_at(class_dir, source_name, folder, leaf);
  if (!linked) {
    return fail(std::string(messages_.link_failed) + " " + record.path + ": " + linked.error().message +
                "; copying is forbidden");
  }
  const fs::path destination = tree_ / record.path;
  auto to = platform::stat_at(folder, leaf);
  if (!to) return fail(io_error_at(to.error(), destination));
  // source_look may be older than the link, so its link count can lag behind, but the identity
  // does not change and still proves that both names are one file.
  if (source_look.id != to->id) return fail(std::string(messages_.not_same) + " " + record.path);
  return TreeLink{std::move(source), std::move(to).value(), source_look};
}

Result<TreeLink> TreeLinker::link(const FileRecord& record, const fs::path& object, LinkCountMap& link_counts) {
  QOR_TRY(LinkSource source, acquire_link_source(store_root_, record, object, link_counts, object_folders_));
  // The source is looked at after the link, so that the two looks compare one moment.
  QOR_TRY(int folder, folders_.folder_for(record.path));
  const int class_dir = dirs_.object_class(record.executable).get();
  // The source may be a shard instead of the object, so its name is taken from source.path.
  const std::string source_name = source.path.filename().native();
  const std::string_view leaf = last_component(record.path);
  auto linked = platform::link_at(class_dir, source_name, folder, leaf);
  if (!linked) {
    return fail(std::string(messages_.link_failed) + " " + record.path + ": " + linked.error().message +
                "; copying is forbidden");
  }
  const fs::path destination = tree_ / record.path;
  auto from = platform::stat_at(class_dir, source_name);
  if (!from) return fail(io_error_at(from.error(), source.path));
  auto to = platform::stat_at(folder, leaf);
  if (!to) return fail(io_error_at(to.error(), destination));
  if (from->id != to->id) return fail(std::string(messages_.not_same) + " " + record.path);
  return TreeLink{std::move(source), std::move(to).value(), std::move(from).value()};
}

Result<TreeLink> TreeLinker::link_known(const FileRecord& record, const fs::path& object, const FileInfo& look,
                                        LinkCountMap& link_counts) {
  // The look only seeds the count the first time an object is met. Later calls trust the map,
  // since links made in between do not show in an old look.
  auto counted = link_counts.find(object.native());
  if (counted == link_counts.end()) counted = link_counts.emplace(object.native(), look.link_count).first;
  // With a count of kLinkBudget - 1 the object takes this link and the count reaches the budget,
  // so the next file goes through link.
  if (counted->second >= kLinkBudget) return link(record, object, link_counts);
  // The object was proved in this operation: its look stands for the one acquiring would take.
  ++counted->second;
  return link_from(record, LinkSource{object, false}, look);
}

}  // namespace qor::store
