#pragma once
// The CRC-32 of zip entries, summed with carry-less multiplication (libdeflate): at tens of
// gigabytes a second it costs a fraction of the copy it checks, where a table-driven sum costs as
// much as the copy itself.
#include <cstdint>

#include "core/bytes.hpp"

namespace qor::platform {

// The CRC-32 continued over bytes (start from 0), for the reader and the writer, and for callers
// that sum it while they read a file for another purpose and then add it with add_stored_file.
std::uint32_t zip_crc32(std::uint32_t crc, ByteView bytes);

}  // namespace qor::platform
