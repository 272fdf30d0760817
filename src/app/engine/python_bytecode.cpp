#include "app/engine/python_bytecode.hpp"

#include <string>

#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::engine {
namespace fs = std::filesystem;

namespace {

bool is_bytecode(std::string_view name) {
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
  auto names = platform::list_dir(dir);
  if (!names) {
    return fail("Could not inspect the Python runtime directory " + path.string() + ": " + names.error().message);
  }
  for (const std::string& name : *names) {
    fs::path entry = path / name;
    auto info = platform::stat_at(dir, name);
    if (!info) return fail("Could not inspect the Python runtime entry " + entry.string() + ": " + info.error().message);
    if (info->redirected()) return fail("The Python runtime contains a redirected entry: " + entry.string());
    if (info->is_directory()) {
      auto sub = platform::open_dir_at(dir, name);
      if (!sub) {
        if (platform::unsafe(sub.error())) return fail("The Python runtime contains a redirected entry: " + entry.string());
        return fail("Could not inspect the Python runtime directory " + entry.string() + ": " + sub.error().message);
      }
      QOR_CHECK(remove_stale_python_bytecode(sub->get(), entry, count));
      continue;
    }
    if (!is_bytecode(name)) continue;
    auto removed = platform::remove_file_at(dir, name);
    if (!removed) return fail("Could not remove stale Python bytecode " + entry.string() + ": " + removed.error().message);
    ++count;
  }
  return {};
}

}  // namespace qor::app::engine
