#pragma once
// Zeroing secrets: a buffer that held a key is cleared before its memory is given back, in a way
// the compiler may not leave out.
#include <cstddef>
#include <string>

#include "core/bytes.hpp"

namespace qor {

// Overwrites size bytes at data with zeros.
void wipe_memory(void* data, std::size_t size);

inline void wipe(Bytes& bytes) { wipe_memory(bytes.data(), bytes.size()); }
inline void wipe(std::string& text) { wipe_memory(text.data(), text.size()); }

// Zeroes the bytes it watches on every way out of a scope.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  ~Wipe() { wipe_memory(data_, size_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace qor
