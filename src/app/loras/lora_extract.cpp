#include "app/loras/lora_extract.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::app::loras {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 4194304;
constexpr std::string_view kPayloadPrefix = "payload/";

std::string verification_failed(std::string_view path) {
  return "extracted LoRA failed verification: " + std::string(path);
}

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

// Streams the entry into fd, reading at most its signed size and one byte more, hashing and
// counting on the way; the reader checks the CRC-32 when it reaches the end.
Status copy_entry(platform::ZipEntryReader& reader, int fd, const formats::lora_bundle::FileRecord& record,
                  std::vector<std::uint8_t>& buffer) {
  Sha256 hasher;
  std::uint64_t count = 0;
  for (;;) {
    const std::uint64_t remaining = count < record.size ? record.size - count : 0;
    const std::size_t wanted = remaining >= buffer.size() ? buffer.size() : static_cast<std::size_t>(remaining) + 1;
    auto n = reader.read(buffer.data(), wanted);
    if (!n) return fail(formats::lora_zip_error_text(n.error()));
    if (*n == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
    hasher.update(chunk);
    QOR_CHECK(write_whole(fd, chunk));
    if (__builtin_add_overflow(count, *n, &count)) return fail("extracted LoRA byte count overflow");
    // One byte past the signed size already proves the copy wrong.
    if (count > record.size) break;
  }
  if (count != record.size || digest_to_hex(hasher.finish()) != record.sha256) {
    return fail(verification_failed(record.path));
  }
  return {};
}

}  // namespace

Result<std::string> lora_receipt_file_name(const fs::path& package_path) {
  const std::string name = package_path.filename().native();
  if (name.empty() || !is_valid_utf8(name) || !formats::is_valid_lora_package_file_name(name)) {
    return fail("LoRA package filename is invalid");
  }
  return name;
}

Status extract_lora_package(const fs::path& package_path, const InspectedLoraPackage& package, ManagedEntry& staging) {
  const auto& manifest = package.manifest;
  if (!package.publisher_trusted) return fail("publisher " + manifest.publisher_key_id + " is not trusted");
  QOR_TRY(std::string file_name, lora_receipt_file_name(package_path));
  QOR_TRY(formats::NamedArchive archive, open_package(package_path));

  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (const auto& record : manifest.files) {
    if (!record.path.starts_with(kPayloadPrefix)) return fail("LoRA file is outside payload");
    const std::string absent = "declared LoRA file is absent: " + record.path;
    const std::optional<std::uint64_t> index = archive.find(record.path);
    if (!index) return fail(absent);
    auto reader = formats::open_lora_entry(archive, *index);
    if (!reader) return fail(absent);
    QOR_TRY(platform::UniqueFd file,
            create_staging_file(staging, std::string_view(record.path).substr(kPayloadPrefix.size())));
    QOR_CHECK(copy_entry(*reader, file.get(), record, buffer));
  }

  const std::string receipt =
      formats::lora_bundle::encode_lora_install_receipt(formats::make_lora_install_receipt(package, file_name));
  QOR_TRY(platform::UniqueFd file, create_staging_file(staging, formats::kLoraInstallReceiptName));
  return write_whole(file.get(), receipt);
}

Status write_lora_license_acceptance(const InspectedLoraPackage& package, ManagedEntry& staging,
                                     std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return fail("second time provided was later than self");
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string text = formats::lora_license_acceptance_text(package.manifest, seconds);
  QOR_TRY(platform::UniqueFd file, create_staging_file(staging, formats::kLoraLicenseAcceptanceName));
  return write_whole(file.get(), text);
}

}  // namespace qor::app::loras
