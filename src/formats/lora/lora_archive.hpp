#pragma once
// A LoRA package's zip archive as its readers see it: stored entries only, looked up by exact
// name, with the archive reader's failures in the texts LoRA packages report.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "formats/archive/named_archive.hpp"
#include "platform/fd.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::formats {

inline constexpr std::string_view kLoraManifestEntry = "qorlora/manifest.json";
inline constexpr std::string_view kLoraSignatureEntry = "qorlora/manifest.sig";
inline constexpr std::string_view kLoraPublisherKeyEntry = "qorlora/publisher.pub";
inline constexpr std::size_t kMaxLoraManifestBytes = 8388608;

// The three control entries, the licence and the two tensors of each of at most 4,096 factors.
inline constexpr std::uint64_t kMaxLoraPackageEntries = 3 + 1 + 2 * 4096;

// Every entry is named by a record of the signed manifest (besides the control entries), so the
// names together take no more than the manifest may; twice that, since a writer may repeat a
// name that is not ASCII in a Unicode path field. This bounds the central directory before it is
// read.
inline constexpr platform::ZipLimits kLoraPackageZipLimits{kMaxLoraPackageEntries, 2 * kMaxLoraManifestBytes + 4096,
                                                           std::numeric_limits<std::uint64_t>::max()};

// The archive reader's failure as LoRA readers report it: an entry in any method but stored is
// "unsupported Zip archive: Compression method not supported", an encrypted one "unsupported Zip
// archive: Encrypted files are not supported", data that fails its CRC-32 "Invalid checksum";
// anything else keeps the reader's own text.
std::string lora_zip_error_text(const Error& e);

// The zip view of an opened package file within kLoraPackageZipLimits (a larger archive is
// refused from its end records); a refusal is "invalid ZIP64 LoRA: " and the reader's text.
Result<NamedArchive> open_lora_archive(platform::UniqueFd file);

// Opens the entry at index for reading: encrypted and compressed entries are refused with
// lora_zip_error_text.
Result<platform::ZipEntryReader> open_lora_entry(const NamedArchive& archive, std::uint64_t index);

// The whole entry of exactly this name: "required archive entry is absent: <name>" when there is
// none or it cannot be opened, lora_zip_error_text when it is compressed or encrypted, "archive
// entry exceeds its allowed size: <name>" when declared larger than cap (before anything is
// read), or the text of a read failure.
Result<std::string> read_lora_archive_entry(const NamedArchive& archive, std::string_view name, std::size_t cap);

}  // namespace qor::formats
