#pragma once
// A model package's zip archive as the inspection and the installer read it: entries found by
// their exact names and read whole within a limit, or checked against their manifest records.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "formats/archive/named_archive.hpp"
#include "formats/model/model_records.hpp"

namespace qor::formats {

// The SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

namespace model_bundle {

// The manifest's file records by path.
using DeclaredFiles = std::map<std::string, const FileRecord*, std::less<>>;

// An opened package file and the zip view of it, entries found by name.
using ModelArchive = NamedArchive;

// The whole entry of exactly this name: "bundle is missing <name>" when there is none or it cannot
// be opened, "<name> exceeds its allowed size" when it is declared larger than limit (checked
// before anything is allocated), or the zip reader's text when its data does not read back as
// declared (never more than the declared size is read).
Result<std::string> read_model_archive_entry(const ModelArchive& archive, std::string_view name, std::size_t limit);

// read_model_archive_entry for a declared file, whose bytes must then match its record's size and
// SHA-256: "bundle manifest is missing <name>" when undeclared, "<name> exceeds its allowed size"
// when declared larger than limit, "SHA-256 mismatch for <name>".
Result<std::string> read_verified_model_entry(const ModelArchive& archive, const DeclaredFiles& declared,
                                              std::string_view name, std::size_t limit);

}  // namespace model_bundle
}  // namespace qor::formats
