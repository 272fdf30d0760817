/*
 * Reads named package entries into memory within the caller's limit and, for declared files,
 * compares them with the manifest. The verified read looks up the record, delegates to the plain
 * read, and hands the bytes back after size and digest both match.
 */
#include "formats/model/model_archive.hpp"

#include "core/sha256.hpp"

namespace qor::formats {

std::string sha256_hex(ByteView bytes) { return digest_to_hex(sha256_bytes(bytes)); }

namespace model_bundle {

Result<std::string> read_model_archive_entry(const ModelArchive& archive, std::string_view name, std::size_t limit) {
  const std::string missing = "bundle is missing " + std::string(name);
  const std::optional<std::uint64_t> index = archive.find(name);
  if (!index) return fail(missing);
  auto reader = archive.zip().open_entry(*index);
  if (!reader) return fail(missing);
  if (reader->entry().size > limit) return fail(std::string(name) + " exceeds its allowed size");
  auto bytes = reader->read_all(limit);
  if (!bytes) return fail(bytes.error().message);
  return std::move(bytes).value();
}

Result<std::string> read_verified_model_entry(const ModelArchive& archive, const DeclaredFiles& declared,
                                              std::string_view name, std::size_t limit) {
  auto it = declared.find(name);
  if (it == declared.end()) return fail("bundle manifest is missing " + std::string(name));
  const FileRecord& record = *it->second;
  // The record's size is tested before the archive is touched; the plain read then tests the size
  // the zip itself declares, which may differ.
  if (record.size > limit) return fail(std::string(name) + " exceeds its allowed size");
  QOR_TRY(std::string bytes, read_model_archive_entry(archive, name, limit));
  // A wrong length is refused without hashing, under the same message.
  if (bytes.size() != record.size || sha256_hex(bytes) != record.sha256) {
    return fail("SHA-256 mismatch for " + std::string(name));
  }
  return bytes;
}

}  // namespace model_bundle
}  // namespace qor::formats
