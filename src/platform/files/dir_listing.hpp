#pragma once
// The names in one open folder, read in a few large system calls into buffers that the next
// listing reuses, and sorted as bytes, with the entry type the listing gives for each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

namespace qor::platform {

class DirListing {
 public:
  // Replaces the names with those of dir, read from its current offset (a descriptor of its own,
  // fresh from an open, reads them all), without "." and "..".
  Status read(int dir);

  std::size_t size() const { return names_.size(); }
  // The i-th name in byte order (a shorter name first on a common prefix), ending in a NUL byte.
  std::string_view name(std::size_t i) const { return {text_.data() + names_[i].at, names_[i].size}; }
  // Its d_type (DT_UNKNOWN where the file system does not say).
  unsigned char type(std::size_t i) const { return names_[i].type; }

 private:
  struct Name {
    std::uint32_t at;
    std::uint32_t size;
    unsigned char type;
  };
  std::string text_;  // every name followed by a NUL byte
  std::vector<Name> names_;
};

}  // namespace qor::platform
