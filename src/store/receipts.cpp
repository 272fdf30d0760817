/*
 * Reads, compares and writes the small signed control files kept in a deployment's receipt folder.
 * Reading goes through one bounded reader, which checks a name, opens it, checks the opened file
 * again and only then takes its bytes; the entry points differ in how they reach the folder and
 * which bounds they pass. Writing takes the signed bytes from memory into new files, flushed when
 * asked. The first failure ends either path, and a failed write leaves the files already made in
 * the folder.
 */
#include "store/receipts.hpp"

#include <utility>

#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

std::string labelled(std::string_view label, std::string_view rest, const fs::path& path) {
  return std::string(label) + std::string(rest) + shown(path);
}

// Zero length is refused and the limit is inclusive: with 256, sizes 1 to 256 pass and 257 fails.
bool bad_length(const FileInfo& info, std::size_t limit) {
  return !info.is_regular() || info.size == 0 || info.size > limit;
}

// limit bounds the file's size, read_bound what is read of it.
Result<std::string> read_bounded_at(int dir, std::string_view name, const fs::path& path, std::size_t limit,
                                    std::size_t read_bound, std::string_view label, bool read_only_required) {
  auto info = platform::stat_at(dir, name);
  if (!info) return fail(labelled(label, " is missing at ", path) + ": " + info.error().message);
  QOR_CHECK(check_storage_attributes(*info, path));
  if (bad_length(*info, limit)) return fail(labelled(label, " has an invalid type or byte length: ", path));
  if (read_only_required) QOR_CHECK(require_read_only(*info, path, label));

  // The entry may be replaced or grow between the stat and the open, so the checks are repeated on
  // what was opened, and the bytes come from that same descriptor.
  auto file = platform::open_at(dir, name, platform::Access::read);
  if (!file) return fail(io_error_at(file.error(), path));
  QOR_CHECK(check_storage_attributes(file->info, path));
  if (bad_length(file->info, limit)) {
    return fail("opened " + labelled(label, " has an invalid type or byte length: ", path));
  }
  if (read_only_required) QOR_CHECK(require_read_only(file->info, path, label));
  // One byte beyond the bound is requested so that an overlong file shows itself; asking for
  // exactly read_bound would pass off a cut prefix as the whole file.
  auto bytes = platform::read_up_to(file->fd.get(), read_bound + 1, file->info.size);
  if (!bytes) return fail(io_error_at(bytes.error(), path));
  if (bytes->empty() || bytes->size() > read_bound) {
    return fail(labelled(label, " exceeded its read bound: ", path));
  }
  return std::move(bytes).value();
}

}  // namespace

Result<std::string> read_receipt_file(const fs::path& path, std::size_t limit, std::string_view label,
                                      bool read_only_required) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(labelled(label, " is missing at ", path) + ": " + parent.error().message);
  return read_bounded_at(parent->fd.get(), parent->name, path, limit, limit, label, read_only_required);
}

Result<ReceiptBytes> read_installed_receipts(const StorageDir& deployment, bool read_only_required) {
  QOR_TRY(StorageDir receipts, open_storage_directory_at(deployment, kReceiptDir, "runtime receipt directory"));
  // Names are looked up in the one open folder, so the three receipts come from the same directory
  // even if its path is renamed meanwhile.
  auto read = [&](std::string_view name, std::size_t limit, std::string_view label) {
    return read_bounded_at(receipts.get(), name, receipts / name, limit, limit, label, read_only_required);
  };
  ReceiptBytes bytes;
  QOR_TRY(bytes.manifest, read(kManifestReceiptName, kManifestReceiptLimit, "manifest receipt"));
  QOR_TRY(bytes.signature, read(kSignatureReceiptName, kControlReceiptLimit, "signature receipt"));
  QOR_TRY(bytes.publisher_key, read(kPublisherKeyReceiptName, kControlReceiptLimit, "publisher-key receipt"));
  return bytes;
}

Result<ReceiptBytes> read_installed_receipts(const fs::path& deployment, bool read_only_required) {
  QOR_TRY(StorageDir dir, open_storage_directory(deployment, "runtime deployment"));
  return read_installed_receipts(dir, read_only_required);
}

Status compare_receipt_file_at(int dir, std::string_view name, const fs::path& path, std::string_view expected,
                               std::string_view label, std::size_t limit) {
  // The size check uses limit, the read uses expected's length. With limit 256 and 100 expected
  // bytes, a 120-byte file passes the size check but breaks the read bound, while a 90-byte file
  // is read whole and fails the comparison below.
  auto bytes = read_bounded_at(dir, name, path, limit, expected.size(), label, true);
  // Whatever stopped the read is reported as the comparison's own finding.
  if (!bytes) return fail(bytes.error().message);
  if (*bytes != expected) return fail(std::string(label) + " does not match the signed runtime identity");
  return {};
}

Status write_receipt_files(const StorageDir& dir, const formats::AuthenticatedManifest& runtime,
                           platform::Durability durability) {
  constexpr mode_t folder_mode = 0755;
  constexpr mode_t receipt_mode = 0444;
  const fs::path folder_path = dir / kReceiptDir;
  auto folder = platform::make_dir_at(dir.get(), kReceiptDir, folder_mode);
  if (!folder) return fail(io_error_at(folder.error(), folder_path));
  const std::pair<std::string_view, const std::string*> files[] = {
      {kManifestReceiptName, &runtime.manifest_bytes},
      {kSignatureReceiptName, &runtime.signature_bytes},
      {kPublisherKeyReceiptName, &runtime.publisher_key_bytes},
  };
  for (const auto& [name, bytes] : files) {
    const fs::path path = folder_path / name;
    // Read-only from its creation: no crash can leave a writable receipt behind.
    auto file = platform::create_new_at(folder->get(), name, receipt_mode);
    // A failed create becomes the same status as a failed write, so one check below reports
    // create, write and flush errors with the file's path.
    auto written = file ? platform::write_all(file->get(), *bytes) : Status(fail(file.error()));
    if (written && durability == platform::Durability::flush) written = platform::sync_fd(file->get());
    if (!written) return fail(io_error_at(written.error(), path));
  }
  // Syncing a file does not by itself make its directory entry durable, so the folder is flushed
  // once all three names exist.
  if (durability == platform::Durability::flush) {
    auto flushed = platform::sync_fd(folder->get());
    if (!flushed) return fail(io_error_at(flushed.error(), folder_path));
  }
  return {};
}

}  // namespace qor::store
