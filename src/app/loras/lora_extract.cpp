/*
 * Fills a staging entry from a LoRA package. The payload files named by the manifest are streamed
 * out of the archive one after another while their digests are checked alongside, and the install
 * receipt is written only once every verdict is in. The caller gets back a map from relative path
 * to file identity and digest. The licence acceptance is a separate step that writes its own file
 * into the same staging entry.
 */
#include "app/loras/lora_extract.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"
#include "platform/files/write_behind.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPayloadPrefix = "payload/";

// The package opened without following a link, as an archive of LoRA entries.
Result<formats::NamedArchive> open_package(const fs::path& path) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(parent.error().message);
  auto file = platform::open_regular_at(parent->fd.get(), parent->name);
  if (!file) return fail(file.error().message);
  return formats::open_lora_archive(std::move(file->fd));
}

Status write_whole(int fd, std::string_view bytes) {
  if (auto written = platform::write_all(fd, bytes); !written) return fail(written.error().message);
  return {};
}

constexpr std::string_view kFailedVerification = "extracted LoRA failed verification: ";

Error read_failure(const Error& e, const platform::ZipEntry&) { return Error(formats::lora_zip_error_text(e)); }

// Streams the entry into fd, reading at most its signed size and one byte more, while the
// streamer's helper thread hashes what was written; the reader checks the CRC-32 when it reaches
// the end. The verdict on the digest may come after later files have started.
Status copy_entry(platform::ZipEntryReader& reader, int fd, const formats::lora_bundle::FileRecord& record,
                  formats::EntryStreamer& streamer, platform::WriteBehindQueue& behind_queue) {
  std::uint64_t count = 0;
  platform::WriteBehind behind(behind_queue, fd);
  auto sink = [&](ByteView chunk) -> Result<bool> {
    // count never exceeds record.size, so the subtraction cannot wrap. With a signed size of 10
    // and 8 bytes written, a chunk of 3 is refused before any of it reaches the file.
    if (chunk.size() > record.size - count) return false;  // one byte past the signed size proves the copy wrong
    if (auto written = platform::write_all(fd, as_text(chunk)); !written) return fail(written.error().message);
    count += chunk.size();
    behind.wrote(chunk.size());
    return true;
  };
  QOR_CHECK(streamer.stream(reader, sink,
                            formats::EntryStreamer::exact_entry(record.size, record.sha256, record.path,
                                                                {kFailedVerification, kFailedVerification,
                                                                 kFailedVerification})));
  behind.finish();
  return {};
}

}  // namespace

Result<std::string> lora_receipt_file_name(const fs::path& package_path) {
  // A path that ends in a separator has an empty filename and is refused below. The bytes are
  // tested as UTF-8 before the package name rule sees them.
  const std::string name = package_path.filename().native();
  if (name.empty() || !is_valid_utf8(name) || !formats::is_valid_lora_package_file_name(name)) {
    return fail("LoRA package filename is invalid");
  }
  return name;
}

Result<formats::ProvedLoraFiles> extract_lora_package(const fs::path& package_path, const InspectedLoraPackage& package,
                                                      ManagedEntry& staging) {
  const auto& manifest = package.manifest;
  // Tested before the package is opened here or anything is created in staging.
  if (!package.publisher_trusted) return fail("publisher " + manifest.publisher_key_id + " is not trusted");
  // Needed only for the receipt at the end, but settled now so that a bad name fails before any
  // payload is copied.
  QOR_TRY(std::string file_name, lora_receipt_file_name(package_path));
  QOR_TRY(formats::NamedArchive archive, open_package(package_path));

  platform::WriteBehindQueue behind;
  formats::EntryStreamer streamer(read_failure);
  // Every failure waits for the verdicts on the files before it: the first file that fails is
  // the one reported.
  auto failure = [&](std::string text) { return fail(streamer.fail_after_pending(Error(std::move(text))).error.message); };
  formats::ProvedLoraFiles proved;
  // The manifest drives the loop, not the archive's listing, so an archive entry the manifest does
  // not name is never extracted.
  for (const auto& record : manifest.files) {
    if (!record.path.starts_with(kPayloadPrefix)) return failure("LoRA file is outside payload");
    const std::string absent = "declared LoRA file is absent: " + record.path;
    const std::optional<std::uint64_t> index = archive.find(record.path);
    if (!index) return failure(absent);
    auto reader = formats::open_lora_entry(archive, *index);
    if (!reader) return failure(absent);
    // The prefix test above makes this cut valid: "payload/a/b.bin" is stored as "a/b.bin".
    const std::string rel = record.path.substr(kPayloadPrefix.size());
    auto file = create_staging_file(staging, rel);
    if (!file) return failure(std::move(file).error().message);
    // The identity is read from the open descriptor, so it belongs to the very file being written
    // and not to whatever its path names later.
    auto info = platform::stat_fd(file->get());
    if (!info) return failure(std::move(info).error().message);
    // This error already comes out of the streamer, so it is returned directly and not passed
    // through failure().
    if (auto copied = copy_entry(*reader, file->get(), record, streamer, behind); !copied) {
      return fail(std::move(copied).error().message);
    }
    // Entered before the digest's verdict may be known; the map is returned only if settle() below
    // succeeds.
    proved.insert_or_assign(rel, formats::ProvedLoraFile{info->id, record.sha256});
  }
  // Waits for the verdicts still outstanding. It must stay ahead of the receipt, or staging could
  // hold a receipt for payload whose digest was never confirmed.
  if (auto settled = streamer.settle(); !settled) return fail(std::move(settled).error().message);

  const std::string receipt =
      formats::lora_bundle::encode_lora_install_receipt(formats::make_lora_install_receipt(package, file_name));
  // The receipt is not added to proved, which lists payload files only.
  QOR_TRY(platform::UniqueFd file, create_staging_file(staging, formats::kLoraInstallReceiptName));
  QOR_CHECK(write_whole(file.get(), receipt));
  return proved;
}

Status write_lora_license_acceptance(const InspectedLoraPackage& package, ManagedEntry& staging,
                                     std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch is refused because the unsigned conversion below would turn -1 second
  // into an enormous number.
  if (since_epoch.count() < 0) return fail("second time provided was later than self");
  // The cast drops fractions, so 1.9 seconds is recorded as 1.
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string text = formats::lora_license_acceptance_text(package.manifest, seconds);
  QOR_TRY(platform::UniqueFd file, create_staging_file(staging, formats::kLoraLicenseAcceptanceName));
  return write_whole(file.get(), text);
}

}  // namespace qor::app::loras
