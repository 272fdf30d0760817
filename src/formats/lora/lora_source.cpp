#include "formats/lora/lora_source.hpp"

#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::formats {
namespace {

constexpr const char* kLinkInSource = "links and reparse points are forbidden in LoRA source data";

std::string os_text(const Error& e) { return platform::unsafe(e) ? kLinkInSource : e.message; }

std::string joined(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

}  // namespace

Status walk_lora_source_dir(int dir, std::string_view rel, LoraSourceMap& map) {
  auto names = platform::list_dir(dir);
  if (!names) return fail(names.error().message);
  for (const std::string& name : *names) {
    auto info = platform::stat_at(dir, name);
    if (!info) return fail(info.error().message);
    if (info->redirected() || info->kind == platform::FileKind::special) return fail(kLinkInSource);
    const std::string path = joined(rel, name);
    if (info->is_directory()) {
      auto sub = platform::open_dir_at(dir, name);
      if (!sub) return fail(os_text(sub.error()));
      QOR_CHECK(walk_lora_source_dir(sub->get(), path, map));
      continue;
    }
    // The whole relative path: a folder's name is checked with the first file below it.
    if (!is_valid_utf8(path)) return fail("LoRA source entry name is not UTF-8");
    std::string key = "payload/" + path;
    QOR_CHECK(check_portable_payload_path(key));
    map.insert_or_assign(std::move(key), LoraSourceFile{path, 0});
  }
  return {};
}

Result<platform::UniqueFd> open_lora_source(int root, std::string_view rel) {
  const auto slash = rel.rfind('/');
  platform::UniqueFd folder;
  if (slash != std::string_view::npos) {
    auto opened = platform::walk_dir(root, std::string(rel.substr(0, slash)));
    if (!opened) return fail(os_text(opened.error()));
    folder = std::move(opened).value();
  }
  const int dir = folder ? folder.get() : root;
  auto file = platform::open_regular_at(dir, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (!file) return fail(os_text(file.error()));
  return std::move(file->fd);
}

}  // namespace qor::formats
