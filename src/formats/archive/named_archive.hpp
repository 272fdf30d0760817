#pragma once
// A package file held open with the zip view of it, its entries indexed by name once, for the
// package readers that look entries up by their exact names.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::formats {

// With a name stored twice the first entry answers (the readers refuse such archives anyway); a
// record that cannot be read is left out, for the walk over every entry to report.
class NamedArchive {
 public:
  NamedArchive(platform::UniqueFd file, platform::ZipArchive zip);

  const platform::ZipArchive& zip() const { return zip_; }
  std::optional<std::uint64_t> find(std::string_view name) const;

 private:
  platform::UniqueFd file_;
  platform::ZipArchive zip_;
  std::map<std::string, std::uint64_t, std::less<>> names_;
};

}  // namespace qor::formats
