#pragma once
// The source folder of a LoRA package: walked without following links, each file named by the
// payload path it becomes, and opened again later the same way, so that no link planted below the
// folder meanwhile is ever followed.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/fd.hpp"

namespace qor::formats {

struct LoraSourceFile {
  std::string rel;          // the file's path below the source folder, components joined with "/"
  std::uint32_t crc32 = 0;  // summed while the file is hashed, for the archive writer
};

// Payload path ("payload/" and rel) to its file, ordered by the payload path's bytes.
using LoraSourceMap = std::map<std::string, LoraSourceFile>;

// Adds every file below the folder open at dir to map, visiting names in byte order; rel is the
// folder's own path below the source folder ("" for the source folder). A link, mount point,
// FIFO, socket or device anywhere is "links and reparse points are forbidden in LoRA source data";
// a name that is not UTF-8 is "LoRA source entry name is not UTF-8"; a payload path that breaks
// the portable path rule fails with that rule's text; listing and looking fail with the system's
// text.
Status walk_lora_source_dir(int dir, std::string_view rel, LoraSourceMap& map);

// Opens the regular file rel below the source folder open at root, each folder on the way and the
// file itself without following a link. Errors: the walk's text for a link or special file, else
// the system's text.
Result<platform::UniqueFd> open_lora_source(int root, std::string_view rel);

// Whether some key (of a set, or of a map's entries) is not in set, compared as exact bytes.
template <class Keys>
bool any_key_not_in_set(const Keys& keys, const std::set<std::string, std::less<>>& set) {
  for (const auto& item : keys) {
    if constexpr (requires { item.first; }) {
      if (!set.contains(item.first)) return true;
    } else {
      if (!set.contains(item)) return true;
    }
  }
  return false;
}

}  // namespace qor::formats
