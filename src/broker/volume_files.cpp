/*
 * Checks companion files against the sizes and digests pinned in the release. read_release_file
 * looks up the pin first, because it bounds the read, then passes the bytes to check_release_file
 * for the verdict.
 */
#include "broker/volume_files.hpp"

#include <cstdint>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::broker {

Status check_release_file(const std::vector<ReleaseFile>& files, const std::filesystem::path& path,
                          std::string_view content) {
  // A path ending in a slash has an empty last component and is refused.
  const std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return fail("Runtime-volume file name is invalid.");
  QOR_TRY(const ReleaseFile* pinned, bundled_release_file(files, name));
  if (content.size() != pinned->bytes || digest_to_hex(sha256_bytes(content)) != pinned->sha256) {
    return fail("Runtime-volume file differs from the bundled release: " + name);
  }
  return {};
}

Result<std::string> read_release_file(const std::vector<ReleaseFile>& files, const std::filesystem::path& folder,
                                      std::string_view name, std::string_view read_failure) {
  const auto failed = [&](const Error& e) { return Error(std::string(read_failure) + e.message); };
  QOR_TRY(const ReleaseFile* pinned, bundled_release_file(files, name));
  // The file is opened relative to this descriptor, so replacing the folder's path meanwhile
  // cannot redirect the open.
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) return fail(failed(dir.error()));
  auto file = platform::open_regular_at(dir->get(), name);
  if (!file) return fail(failed(file.error()));
  // One byte past the pinned size is enough to tell a longer file; nothing more is read.
  const std::uint64_t limit = std::min<std::uint64_t>(pinned->bytes, SIZE_MAX - 1) + 1;
  // For a pinned size of 100, a 5000-byte file yields 101 bytes and fails the size comparison.
  // Capping at SIZE_MAX - 1 keeps the added byte from wrapping to zero.
  auto content = platform::read_up_to(file->fd.get(), static_cast<std::size_t>(limit));
  if (!content) return fail(failed(content.error()));
  QOR_CHECK(check_release_file(files, folder / std::string(name), *content));
  return std::move(*content);
}

}  // namespace qor::broker
