#pragma once
// Writing a signed ".qorlora" package from a folder of factor tensor files, a pack definition, a
// licence text and the local publisher key: the manifest is built here, signed, written beside
// the destination under a temporary name, moved into place without replacing anything, and then
// inspected again as any package would be. With fixed inputs the package is the same byte for byte.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/result.hpp"
#include "formats/lora/lora_records.hpp"
#include "formats/lora/lora_source.hpp"
#include "platform/files/file_info.hpp"

namespace qor::formats {

inline constexpr std::size_t kMaxPackDefinitionBytes = 8388608;
inline constexpr std::size_t kMaxLoraLicenseBytes = 4194304;

// The name a package is written under beside its destination: the destination's name with its
// last extension replaced by "qorlora.partial" ("x.qorlora" gives "x.qorlora.partial", a name
// without an extension, or with a dot only in front, gets ".qorlora.partial" added).
std::string lora_partial_name(std::string_view destination_name);

// Packs the files below source (exactly the tensors the pack definition declares, at their payload
// paths without "payload/") with the licence, signed with the key file's key, into a new package
// at destination, and returns its manifest. Nothing is ever replaced: a destination that exists
// when the call starts, or appears before the package is moved there, is "refusing to overwrite
// an existing LoRA package", and a partial file left beside it by an earlier run is "an unfinished
// LoRA package already exists at the selected destination" (and stays). Every other failure is
// one message too, and leaves no package file of this call behind; missing folders above the
// destination, once created, stay.
Result<lora_bundle::Manifest> pack_lora_package(const std::filesystem::path& source,
                                                const std::filesystem::path& pack_definition,
                                                const std::filesystem::path& license,
                                                const std::filesystem::path& signing_key,
                                                const std::filesystem::path& destination);

// Where write_lora_package_zip writes: names in an open folder.
struct LoraPackageTarget {
  int dir = -1;
  std::string partial;
  std::string destination;
};

// What goes into the archive besides the source files.
struct LoraPackageContent {
  std::string manifest_bytes;
  Ed25519Signature signature{};
  Ed25519PublicKey public_key{};
  const std::vector<lora_bundle::FileRecord>* files = nullptr;  // the manifest's, in its order
  std::string license_path;
  std::string license_bytes;
};

// Creates the partial file new, writes the three control entries, then one entry per file record
// (the licence bytes, or the source file of that payload path copied with its CRC-32 summed when
// it was hashed), all stored, dated 1980-01-01 00:00:00 and of mode 0600; flushes the file and
// moves it to the destination name only while that name is free. Returns the identity of the
// file now at the destination. On failure nothing of this call stays: the partial file, or the
// destination while it is still the file written here, is removed.
Result<platform::FileId> write_lora_package_zip(const LoraPackageTarget& target, const LoraPackageContent& content,
                                                int source_root, const LoraSourceMap& sources);

}  // namespace qor::formats
