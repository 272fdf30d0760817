/*
 * Collects a folder's entry names into one text buffer, with offset records beside it, then sorts
 * the records and leaves the text where it is. Both buffers are cleared and refilled by each read,
 * so views taken earlier must not be used after it.
 */
#include "platform/files/dir_listing.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qor::platform {

Status DirListing::read(int dir) {
  text_.clear();
  names_.clear();
  // On the stack: a listing allocates nothing once its buffers have grown to the widest folder.
  alignas(struct dirent64) char buffer[16384];
  for (;;) {
    const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // Offsets and sizes are stored in 32 bits, so the name and its NUL must still fit before the
      // casts.
      if (text_.size() > std::numeric_limits<std::uint32_t>::max() - name.size() - 1) return fail(os_error(EOVERFLOW));
      names_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), entry->d_type});
      text_.append(name);
      text_.push_back('\0');
    }
  }
  const char* text = text_.data();
  std::sort(names_.begin(), names_.end(), [text](const Name& a, const Name& b) {
    return std::string_view(text + a.at, a.size) < std::string_view(text + b.at, b.size);
  });
  return {};
}

}  // namespace qor::platform
