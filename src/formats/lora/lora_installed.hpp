#pragma once
// Proving that an installed LoRA's folder holds exactly its signed package: the receipt verifies,
// the licence acceptance matches the signed manifest, every payload file has its signed size and
// SHA-256, and nothing else is there. Read-only, so it can run at any time.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/result.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "platform/files/file_info.hpp"

namespace qor::formats {

// Lowercase "/"-separated paths below an installed folder; names that are not UTF-8 have U+FFFD
// for their bad bytes.
using InstalledLoraPaths = std::set<std::string, std::less<>>;

// A payload file an install wrote and hashed as it wrote it: the file and the digest proved.
struct ProvedLoraFile {
  platform::FileId id;
  std::string sha256;
};
// By path below the installed folder, without "payload/".
using ProvedLoraFiles = std::map<std::string, ProvedLoraFile, std::less<>>;

// Adds every entry below the open folder that is not a folder to found, by its folded path. A
// link or mount point anywhere is "installed LoRA contains a redirected entry", a folded path met
// twice "duplicate installed LoRA path " and that path; a folder that cannot be listed or an entry
// that cannot be looked at ends the walk with the system's text. Empty folders leave no trace.
Status walk_installed_lora_dir(int directory, InstalledLoraPaths& found);

// The full proof, in this order: the folder itself ("could not inspect installed LoRA: " and the
// system's text, or "installed LoRA directory is missing or redirected"), the receipt, the licence
// acceptance (read like the receipt, at most 1 MiB, labelled "LoRA license acceptance"), every
// payload file in manifest order ("installed LoRA file is outside payload", "... is absent: ",
// "... is unsafe: ", "... failed verification: " and its path without "payload/"), the walk, and
// "installed LoRA contains missing or unexpected files" unless the folder holds exactly the two
// records and the payload (letter case aside). Each file is opened once, without following a link
// or blocking, and hashed from that descriptor; files are hashed side by side, and the failure
// reported is still the first in manifest order. A link or mount point on the way to a payload
// file is a redirected entry. A payload file found to be one of `proved`, its record's digest the
// one proved while it was written, is not read again (the check of a folder just staged).
Result<ReceiptManifest> inspect_installed_lora(const std::filesystem::path& directory,
                                               const ProvedLoraFiles& proved = {});

// inspect_installed_lora, keeping only the manifest.
Result<lora_bundle::Manifest> inspect_installed_lora_manifest(const std::filesystem::path& directory);

}  // namespace qor::formats
