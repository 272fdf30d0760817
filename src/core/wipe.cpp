/*
 * Clears memory through OPENSSL_cleanse; null or zero size does nothing.
 */
#include "core/wipe.hpp"

#include <openssl/crypto.h>

namespace qor {

void wipe_memory(void* data, std::size_t size) {
  if (data && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace qor
