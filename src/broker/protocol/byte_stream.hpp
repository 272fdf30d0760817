#pragma once
// The connection a broker frame travels on: the broker's side of a client's socket, the client's
// side of the broker's, or a test's buffer. One request and its replies use one stream.
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/os_error.hpp"

namespace qor::broker {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At most buffer.size() bytes; 0 means the other side has ended the stream.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Every byte, continuing short writes; a write that takes nothing is an error.
  virtual Status write_all(std::string_view bytes) = 0;
};

}  // namespace qor::broker
