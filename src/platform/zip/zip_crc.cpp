/*
 * Continues a running CRC-32 with libdeflate; chunks must come in file order.
 */
#include "platform/zip/zip_crc.hpp"

#include <libdeflate.h>

namespace qor::platform {

std::uint32_t zip_crc32(std::uint32_t crc, ByteView bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace qor::platform
