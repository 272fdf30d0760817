#pragma once
// The development publisher key that signs the runtime content a development build makes. It is
// made at build time in the build folder and lives nowhere else: no source, no commit.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "core/result.hpp"

namespace qor::devkit {

inline constexpr std::string_view kDevKeyFileName = "runtime-publisher-ed25519.pem";

struct DevKey {
  Ed25519KeyPair pair;
  bool created = false;
  std::string replaced_because;  // why an existing file was not reused; empty when none was there
};

// The key in the folder keys, which is made owner-only (0700) when missing and must belong to
// this user. The key file is reused only while it is a regular file of this user's with a single
// name, no rights for group or others, holding one PKCS #8 Ed25519 key. Anything else is removed
// (a folder in its place is an error) and a new key is written to a file created 0600 before its
// first byte.
Result<DevKey> load_or_create_dev_key(const std::filesystem::path& keys);

// The seed as an unencrypted PKCS #8 PEM text, the form OpenSSL reads ("openssl pkey -in").
std::string pkcs8_pem(const Ed25519Seed& seed);
// Exactly the text pkcs8_pem writes, back to its seed; anything else is refused.
Result<Ed25519Seed> parse_pkcs8_pem(std::string_view text);

}  // namespace qor::devkit
