#pragma once
// Filling an install's staging folder from a reviewed LoRA package: every declared payload file
// copied out of the package while it is hashed and counted (one pass, never more than its signed
// size and one byte read, its CRC-32 checked as it is read, hashed on a helper thread while the
// next bytes are read and written), proved against its signed size and SHA-256, then the install
// receipt and the licence acceptance written beside it. Only new files are created, all
// through the staging folder's own handles. Nothing is flushed here: the publication flushes the
// whole folder as one batch just before the move that makes it visible.
#include <chrono>
#include <filesystem>
#include <string>

#include "app/loras/managed_entries.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_installed.hpp"
#include "formats/lora/lora_package.hpp"

namespace qor::app::loras {

using formats::InspectedLoraPackage;

// The package file name a receipt records: the path's last component, unless it has none, is not
// UTF-8, or is not a valid package file name ("LoRA package filename is invalid").
Result<std::string> lora_receipt_file_name(const std::filesystem::path& package_path);

// Copies each declared file to its path without "payload/" and writes ".qorlora-install.json"
// (schema 2, the exact signed manifest bytes in base64). Refuses an untrusted publisher
// ("publisher <publisherKeyId> is not trusted"), an invalid file name, a declared path outside
// "payload/" ("LoRA file is outside payload"), a missing or unreadable entry ("declared LoRA file
// is absent: <path>"), a copy of another size or digest ("extracted LoRA failed verification:
// <path>") and entry data that fails its CRC-32 ("Invalid checksum"); file creation keeps the
// staging folder's texts, system failures their own. Returns the files written with the digests
// proved, for the check of the staged folder.
Result<formats::ProvedLoraFiles> extract_lora_package(const std::filesystem::path& package_path,
                                                      const InspectedLoraPackage& package, ManagedEntry& staging);

// Writes ".qorlora-license-acceptance.json": the acceptance of the manifest's licence at `now`
// (whole seconds since 1970; an earlier clock fails with "second time provided was later than
// self").
Status write_lora_license_acceptance(const InspectedLoraPackage& package, ManagedEntry& staging,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qor::app::loras
