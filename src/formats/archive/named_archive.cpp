/*
 * Indexes entry names once, at construction, and answers lookups from that map.
 */
#include "formats/archive/named_archive.hpp"

namespace qor::formats {

NamedArchive::NamedArchive(platform::UniqueFd file, platform::ZipArchive zip)
    : file_(std::move(file)), zip_(std::move(zip)) {
  const std::uint64_t count = zip_.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    // try_emplace leaves an existing key alone, so a repeat at index 5 cannot displace index 2.
    if (auto entry = zip_.entry(i)) names_.try_emplace(std::move(entry->name), i);
  }
}

std::optional<std::uint64_t> NamedArchive::find(std::string_view name) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qor::formats
