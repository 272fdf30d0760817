#pragma once
// A broker byte stream over memory: what a client sent, handed out a few bytes per read if asked,
// and what the broker wrote, frame by frame. Writes can be made to fail like a closed socket.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "broker/protocol/byte_stream.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"

namespace qor::test {

class MemoryStream : public broker::ByteStream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t max_read = SIZE_MAX)
      : input_(std::move(input)), max_read_(max_read) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), input_.size() - consumed_, max_read_});
    std::memcpy(buffer.data(), input_.data() + consumed_, n);
    consumed_ += n;
    return n;
  }

  Status write_all(std::string_view bytes) override {
    if (fail_writes_) return fail(platform::os_error(EPIPE));
    output_.append(bytes);
    return {};
  }

  void fail_writes() { fail_writes_ = true; }
  std::size_t consumed() const { return consumed_; }
  const std::string& output() const { return output_; }

  // The bodies of the frames written so far.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 4 <= output_.size()) {
      std::uint32_t length = 0;
      for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(output_[at + static_cast<std::size_t>(i)]);
      out.push_back(output_.substr(at + 4, length));
      at += 4 + length;
    }
    return out;
  }

 private:
  std::string input_;
  std::size_t max_read_;
  std::size_t consumed_ = 0;
  std::string output_;
  bool fail_writes_ = false;
};

// A frame as the wire carries it: the body's length in four little-endian bytes, then the body.
inline std::string frame_bytes(std::string_view body, std::uint32_t length) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

inline std::string frame_bytes(std::string_view body) {
  return frame_bytes(body, static_cast<std::uint32_t>(body.size()));
}

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  return v ? *v : json::Value();
}

}  // namespace qor::test
