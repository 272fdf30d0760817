/*
 * Finds and reopens the files a LoRA package is built from. The walk fills a map from payload path
 * to source file, leaving each CRC-32 at 0 for the hashing step. Opening takes the relative path
 * kept in that map and goes down from the same root folder.
 */
#include "formats/lora/lora_source.hpp"

#include "core/text.hpp"
#include "formats/archive/portable_path.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/tree_walk.hpp"

namespace qor::formats {
namespace {

constexpr const char* kLinkInSource = "links and reparse points are forbidden in LoRA source data";

std::string os_text(const Error& e) { return platform::unsafe(e) ? kLinkInSource : e.message; }

std::string joined(std::string_view rel, std::string_view name) {
  return rel.empty() ? std::string(name) : std::string(rel) + "/" + std::string(name);
}

}  // namespace

Status walk_lora_source_dir(int dir, std::string_view rel, LoraSourceMap& map) {
  auto walk = platform::TreeWalk::open(dir, platform::WalkFlags::no_holes);
  if (!walk) return fail(walk.error().message);
  for (;;) {
    auto more = walk->next();
    // Only a failed open is mapped to the link text; failures of other steps keep the system's
    // message.
    if (!more) return fail(walk->failure().step == platform::WalkStep::open ? os_text(more.error()) : more.error().message);
    if (!*more) return {};
    const platform::TreeEntry& entry = walk->entry();
    if (entry.info.redirected() || entry.info.kind == platform::FileKind::special) return fail(kLinkInSource);
    if (entry.info.is_directory()) continue;
    // The whole relative path: a folder's name is checked with the first file below it.
    const std::string path = joined(rel, entry.rel);
    if (!is_valid_utf8(path)) return fail("LoRA source entry name is not UTF-8");
    // With rel "unet" and entry "a/x.bin" the key is "payload/unet/a/x.bin", while the stored path
    // stays without the prefix, as open_lora_source needs it.
    std::string key = "payload/" + path;
    QOR_CHECK(check_portable_payload_path(key));
    map.insert_or_assign(std::move(key), LoraSourceFile{path, 0});
  }
}

Result<platform::UniqueFd> open_lora_source(int root, std::string_view rel) {
  const auto slash = rel.rfind('/');
  platform::UniqueFd folder;
  // For "a/b/c" the folder "a/b" is opened first and "c" inside it; without a slash the file is
  // opened in root directly.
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
