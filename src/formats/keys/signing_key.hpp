#pragma once
// The application's own Ed25519 publisher key, with which it signs the LoRA packages its converter
// builds. It lives in a small text file readable by this user only: a fixed label line, then the
// 32-byte secret in standard base64. The secret never leaves these routines except as the key
// pair that load_local_signing_key returns.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/result.hpp"

namespace qor::formats {

// The first line of the key file, shared by the writer and the reader.
inline constexpr std::string_view kSigningKeyLabel = "QOR-LORA-ED25519-PRIVATE-V1";
inline constexpr std::size_t kMaxSigningKeyBytes = 4096;

// Makes a new key at path (never replacing anything there, not even a link) and returns its
// publisher key id: the lowercase hex SHA-256 of the public key. The file is created owner-only
// and restricted before the first secret byte is written; when the restriction fails the new file
// is removed again.
Result<std::string> create_local_signing_key(const std::filesystem::path& path);

// Reads the key at path, re-applying its restriction first. The file is opened without following
// a link and judged from the open descriptor.
Result<Ed25519KeyPair> load_local_signing_key(const std::filesystem::path& path);

// A publisher key id given as text: exactly 64 hexadecimal digits of either case, returned in
// lower case, or "expected a 64-character hexadecimal key".
Result<std::string> parse_hex_key(std::string_view text);

}  // namespace qor::formats
