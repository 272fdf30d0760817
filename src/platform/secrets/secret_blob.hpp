#pragma once
// The common frame of the secret protectors' blobs (private to platform): "QSP1", one byte naming
// the protector that made the blob, then that protector's own bytes.
#include <cstdint>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor::platform::secret_blob {

inline constexpr std::string_view kMagic = "QSP1";
inline constexpr std::uint8_t kKeyFile = 'K';
inline constexpr std::uint8_t kSystemdCreds = 'S';
inline constexpr std::size_t kHeaderBytes = 5;

// 1 to 64 characters of A-Z, a-z, 0-9, ".", "-", "_", or "the secret's purpose is invalid".
Status check_purpose(std::string_view purpose);

// The blob's header for a protector.
Bytes header(std::uint8_t scheme);

// The bytes after the header when the blob was made by scheme; refusals otherwise.
Result<ByteView> body(ByteView blob, std::uint8_t scheme);

}  // namespace qor::platform::secret_blob
