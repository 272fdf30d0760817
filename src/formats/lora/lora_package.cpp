#include "formats/lora/lora_package.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/text.hpp"
#include "formats/archive/entry_rule.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/archive/package_file.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/lora/lora_manifest.hpp"
#include "formats/model/model_archive.hpp"

namespace qor::formats {
namespace {

constexpr std::array<std::string_view, 3> kControlEntries = {kLoraManifestEntry, kLoraSignatureEntry,
                                                             kLoraPublisherKeyEntry};
constexpr std::string_view kDigestMismatch = "SHA-256 mismatch for ";

Error lora_read_failure(const Error& e, const platform::ZipEntry&) { return Error(lora_zip_error_text(e)); }

// Every entry in archive order: it opens as a stored entry, has a portable name that no earlier
// entry has (letter case aside), is a control entry or a declared file, and is a plain file.
Status check_entries(const NamedArchive& archive, const lora_bundle::Manifest& manifest) {
  std::unordered_set<std::string_view> declared;
  for (const auto& file : manifest.files) declared.insert(file.path);
  std::unordered_set<std::string> folded;
  const std::uint64_t count = archive.zip().entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    QOR_TRY(const platform::ZipEntryReader reader, open_lora_entry(archive, i));
    const platform::ZipEntry& entry = reader.entry();
    const std::string& name = entry.name;
    QOR_CHECK(check_portable_payload_path(name));
    // An exact repeat folds to the same name too.
    if (!folded.insert(ascii_lowercase(name)).second) return fail("duplicate or case-colliding archive entry " + name);
    const bool control = std::find(kControlEntries.begin(), kControlEntries.end(), name) != kControlEntries.end();
    if (!control && !declared.contains(name)) return fail("undeclared LoRA archive entry " + name);
    // Folders, links, FIFOs, devices and set-id files by the rule every package reader shares.
    if (entry_fault(entry, name) || entry.method != platform::kZipStored) {
      return fail("LoRA entries must be stored regular files: " + name);
    }
  }
  return {};
}

// Every declared file in list order, streamed through SHA-256 (on a helper thread, while the
// archive reader checks the CRC-32 of the same buffers) and judged against its record; or, when
// the extraction proves the bytes, only present with its declared size.
Status check_payload(const NamedArchive& archive, const lora_bundle::Manifest& manifest, LoraPayloadCheck payload) {
  EntryStreamer streamer(lora_read_failure);
  auto failure = [&](std::string text) {
    return fail(streamer.fail_after_pending(Error(std::move(text))).error.message);
  };
  for (const auto& file : manifest.files) {
    const std::optional<std::uint64_t> index = archive.find(file.path);
    if (!index) return failure("declared LoRA file is absent: " + file.path);
    auto reader = open_lora_entry(archive, *index);
    if (!reader) return failure(std::move(reader).error().message);
    if (reader->entry().size != file.size) return failure("size mismatch for " + file.path);
    if (payload == LoraPayloadCheck::proved_at_extraction) continue;
    auto verdict = EntryStreamer::exact_entry(file.size, file.sha256, file.path,
                                              {kDigestMismatch, kDigestMismatch, kDigestMismatch});
    if (auto streamed = streamer.stream(*reader, {}, std::move(verdict)); !streamed) {
      return fail(streamed.error().message);
    }
  }
  if (auto settled = streamer.settle(); !settled) return fail(settled.error().message);
  return {};
}

}  // namespace

Result<InspectedLoraPackage> inspect_lora_package(const std::filesystem::path& path,
                                                  const TrustedPublisherSet& trusted, LoraPayloadCheck payload) {
  QOR_TRY(platform::OpenFile file,
          open_checked_file(path, {"could not inspect LoRA package: ",
                                   "LoRA package is redirected or is not a regular file", ""}));
  QOR_TRY(const NamedArchive archive, open_lora_archive(std::move(file.fd)));
  return inspect_lora_archive(archive, trusted, payload);
}

Result<InspectedLoraPackage> inspect_lora_archive(const NamedArchive& archive, const TrustedPublisherSet& trusted,
                                                  LoraPayloadCheck payload) {
  QOR_TRY(std::string manifest_bytes, read_lora_archive_entry(archive, kLoraManifestEntry, kMaxLoraManifestBytes));
  QOR_TRY(std::string signature_bytes,
          read_lora_archive_entry(archive, kLoraSignatureEntry, Ed25519Signature{}.size()));
  QOR_TRY(std::string key_bytes, read_lora_archive_entry(archive, kLoraPublisherKeyEntry, Ed25519PublicKey{}.size()));
  // Nothing of the manifest is interpreted before its signature holds.
  QOR_TRY(const PackageSignature signed_by, check_package_signature(manifest_bytes, signature_bytes, key_bytes,
                                                                    "LoRA manifest signature verification failed"));
  auto manifest = lora_bundle::parse_lora_manifest_json(manifest_bytes);
  if (!manifest) return fail("invalid LoRA manifest: " + manifest.error().message);
  QOR_CHECK(check_lora_manifest_inventory(*manifest, signed_by.key));
  QOR_CHECK(check_entries(archive, *manifest));
  QOR_CHECK(check_payload(archive, *manifest, payload));

  InspectedLoraPackage out;
  out.publisher_trusted = trusted.contains(manifest->publisher_key_id);
  out.manifest = std::move(manifest).value();
  out.manifest_bytes = std::move(manifest_bytes);
  out.manifest_signature = signed_by.signature;
  out.publisher_key = signed_by.key;
  return out;
}

std::string lora_sha256_hex(const InspectedLoraPackage& package) { return sha256_hex(package.manifest_bytes); }

}  // namespace qor::formats
