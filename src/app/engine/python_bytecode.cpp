/*
 * Deletes compiled Python files from a folder tree, working from one open descriptor.
 * clean_python_runtime_root inspects and opens the root, then passes the descriptor and a zero
 * count to remove_stale_python_bytecode, which deletes each match relative to the folder the walk
 * reports. The path that travels along is used there for messages alone. The first failure ends
 * the walk, and the caller of clean_python_runtime_root then gets the error without a count.
 */
#include "app/engine/python_bytecode.hpp"

#include <string>

#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::app::engine {
namespace fs = std::filesystem;

namespace {

bool is_bytecode(std::string_view name) {
  // Only the part from the last dot counts, so "a.b.pyc" matches. A file named just ".pyc" has no
  // extension in std::filesystem and is kept.
  return ascii_iequals(fs::path(name).extension().string(), ".pyc");
}

}  // namespace

Result<std::uint64_t> clean_python_runtime_root(const fs::path& root) {
  auto info = platform::stat_path(root);
  if (!info) {
    if (info.error().not_found()) return std::uint64_t{0};
    return fail("Could not inspect the Python runtime root " + root.string() + ": " + info.error().message);
  }
  if (!info->is_directory() || info->redirected()) {
    return fail("The Python runtime root is redirected or unsafe: " + root.string());
  }
  // The entry can change after the check above, so the open may still find it unsafe; that case
  // gets the same sentence.
  auto dir = platform::open_dir_nofollow(root);
  if (!dir) {
    if (platform::unsafe(dir.error())) return fail("The Python runtime root is redirected or unsafe: " + root.string());
    return fail("Could not inspect the Python runtime root " + root.string() + ": " + dir.error().message);
  }
  std::uint64_t count = 0;
  QOR_CHECK(remove_stale_python_bytecode(dir->get(), root, count));
  return count;
}

Status remove_stale_python_bytecode(int dir, const fs::path& path, std::uint64_t& count) {
  // An empty rel means the walked folder itself; path / "" would add a trailing separator to the
  // message.
  auto at = [&](std::string_view rel) { return rel.empty() ? path : path / rel; };
  auto walk = platform::TreeWalk::open(dir, platform::WalkFlags::no_holes);
  if (!walk) {
    return fail("Could not inspect the Python runtime directory " + path.string() + ": " + walk.error().message);
  }
  for (;;) {
    auto more = walk->next();
    if (!more) {
      const Error& e = more.error();
      const fs::path entry = at(walk->failure().rel);
      switch (walk->failure().step) {
        case platform::WalkStep::look:
          return fail("Could not inspect the Python runtime entry " + entry.string() + ": " + e.message);
        case platform::WalkStep::open:
          if (platform::unsafe(e)) return fail("The Python runtime contains a redirected entry: " + entry.string());
          [[fallthrough]];
        default:
          return fail("Could not inspect the Python runtime directory " + entry.string() + ": " + e.message);
      }
    }
    if (!*more) return {};
    const platform::TreeEntry& entry = walk->entry();
    // Tested before the type and the name, so a redirected entry ends the walk even when it is no
    // bytecode file.
    if (entry.info.redirected()) return fail("The Python runtime contains a redirected entry: " + at(entry.rel).string());
    if (entry.info.is_directory() || !is_bytecode(entry.name)) continue;
    auto removed = platform::remove_file_at(entry.folder, entry.name);
    if (!removed) {
      return fail("Could not remove stale Python bytecode " + at(entry.rel).string() + ": " + removed.error().message);
    }
    ++count;
  }
}

}  // namespace qor::app::engine
