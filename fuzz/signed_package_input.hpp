#pragma once
// Fuzzer input as a signed package archive, shared by the package readers' targets. An odd first
// byte builds the archive from entries the input lists, and signs its manifest entry with a fixed
// key unless the input brings its own signature and key, so that mutations of a valid package
// reach the manifest, inventory and payload rules; an even one takes the rest as archive bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519.hpp"
#include "platform/fd.hpp"
#include "support/zip_forge.hpp"

namespace qor::fuzz {

// The names of a package kind's signed control entries.
struct ControlNames {
  std::string_view manifest;
  std::string_view signature;
  std::string_view publisher_key;
};

inline constexpr Ed25519Seed kPackageSeed = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42,
                                             42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};

inline bool has_entry(const std::vector<test::ForgeEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
}

// Each entry: a flags byte (bit 0: deflate), the name up to a NUL, a two-byte little-endian length
// and that many content bytes.
inline std::string structured_package(std::string_view rest, const ControlNames& names) {
  std::vector<test::ForgeEntry> entries;
  while (rest.size() > 1 && entries.size() < 32) {
    const bool deflate = rest[0] & 1;
    rest.remove_prefix(1);
    const auto nul = rest.find('\0');
    std::string name(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    std::size_t len = 0;
    if (rest.size() >= 2) {
      len = static_cast<unsigned char>(rest[0]) | (static_cast<std::size_t>(static_cast<unsigned char>(rest[1])) << 8);
      rest.remove_prefix(2);
    }
    std::string content(rest.substr(0, len));
    rest.remove_prefix(std::min(len, rest.size()));
    entries.push_back({.name = std::move(name), .data = std::move(content), .method = std::uint16_t(deflate ? 8 : 0)});
  }
  for (const auto& e : std::vector(entries)) {
    if (e.name != names.manifest) continue;
    if (!has_entry(entries, names.signature)) {
      auto signature = ed25519_sign(kPackageSeed, as_bytes(e.data)).value();
      entries.push_back(
          {.name = std::string(names.signature), .data = std::string(signature.begin(), signature.end())});
    }
    if (!has_entry(entries, names.publisher_key)) {
      auto key = ed25519_public_key(kPackageSeed).value();
      entries.push_back({.name = std::string(names.publisher_key), .data = std::string(key.begin(), key.end())});
    }
    break;
  }
  return test::forge_zip(entries);
}

// The input's package bytes in an anonymous file, or none when it cannot be made.
inline platform::UniqueFd package_file(const std::uint8_t* data, std::size_t size, const ControlNames& names) {
  if (size == 0) return {};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = (data[0] & 1) ? structured_package(rest, names) : std::string(rest);
  platform::UniqueFd fd(memfd_create("package", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  return fd;
}

}  // namespace qor::fuzz
