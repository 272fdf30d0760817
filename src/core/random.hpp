#pragma once
// Cryptographic random bytes from the kernel (getrandom).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qor {

// Fills out completely; fails only when the kernel refuses (the system's error text).
Status random_fill(std::span<std::uint8_t> out);

Result<Bytes> random_bytes(std::size_t n);

// nbytes random bytes as lowercase hex: 64 characters for the default 32 bytes.
Result<std::string> random_hex_token(std::size_t nbytes = 32);

}  // namespace qor
