#include "formats/archive/package_file.hpp"

#include "platform/files/dirs.hpp"

namespace qor::formats {

Result<platform::OpenFile> open_checked_file(const std::filesystem::path& path, const CheckedFileTexts& texts) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(texts.cannot_inspect + parent.error().message);
  return open_checked_file_at(parent->fd.get(), parent->name, texts);
}

Result<platform::OpenFile> open_checked_file_at(int dir, std::string_view name, const CheckedFileTexts& texts) {
  auto file = platform::open_at(dir, name, platform::Access::read);
  if (!file) {
    const Error& e = file.error();
    // ENXIO: a socket, which cannot be opened at all.
    if (platform::unsafe(e) || e.code == ENXIO) return fail(texts.not_regular);
    // Whether the entry itself can be looked at decides between the other two texts.
    auto info = platform::stat_at(dir, name);
    if (!info) return fail(texts.cannot_inspect + info.error().message);
    if (!info->is_regular() || info->redirected()) return fail(texts.not_regular);
    return fail(texts.cannot_open + e.message);
  }
  if (!file->info.is_regular() || file->info.redirected()) return fail(texts.not_regular);
  return std::move(file).value();
}

}  // namespace qor::formats
