// Inspecting model packages from arbitrary archive bytes: every check must end in a package or a
// message, never a crash. An odd first byte builds the archive from entries the input lists, and
// signs its manifest entry with a fixed key unless the input brings its own signature and key,
// so that mutations of a valid package reach the manifest, inventory and intake rules.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ed25519.hpp"
#include "formats/model_inspect.hpp"
#include "support/zip_forge.hpp"

namespace mb = qor::formats::model_bundle;

namespace {

constexpr qor::Ed25519Seed kSeed = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42,
                                    42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};

bool has(const std::vector<qor::test::ForgeEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return true;
  }
  return false;
}

// Each entry: a flags byte (bit 0: deflate), the name up to a NUL, a two-byte little-endian length
// and that many content bytes.
std::string structured(std::string_view rest) {
  std::vector<qor::test::ForgeEntry> entries;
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
    if (e.name != mb::kPackageManifestEntry) continue;
    if (!has(entries, mb::kPackageSignatureEntry)) {
      auto signature = qor::ed25519_sign(kSeed, qor::as_bytes(e.data)).value();
      entries.push_back({.name = std::string(mb::kPackageSignatureEntry), .data = std::string(signature.begin(), signature.end())});
    }
    if (!has(entries, mb::kPackagePublisherKeyEntry)) {
      auto key = qor::ed25519_public_key(kSeed).value();
      entries.push_back({.name = std::string(mb::kPackagePublisherKeyEntry), .data = std::string(key.begin(), key.end())});
    }
    break;
  }
  return qor::test::forge_zip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = (data[0] & 1) ? structured(rest) : std::string(rest);
  int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  qor::platform::UniqueFd owned(fd);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 0;
  auto zip = qor::platform::ZipArchive::open(fd, mb::kMaxModelPackageEntries);
  if (!zip) return 0;
  const mb::ModelArchive archive(std::move(owned), std::move(zip).value());
  auto inspected = mb::inspect_model_archive(archive, {});
  // A package passes only with its manifest signed by the key it carries.
  if (inspected && !qor::ed25519_verify(inspected->public_key, qor::as_bytes(inspected->manifest_bytes),
                                        inspected->signature)) {
    __builtin_trap();
  }
  return 0;
}
