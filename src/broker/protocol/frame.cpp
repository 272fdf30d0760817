/*
 * Moves length-prefixed frames over a ByteStream, with the same length rules in both directions.
 * Reading takes the header, checks the length, then takes the body; stream failures become channel
 * errors and bad lengths become refusals.
 */
#include "broker/protocol/frame.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qor::broker {
namespace {

constexpr const char* kInvalidLength = "runtime-broker frame length is invalid";

// Fills the whole buffer, asking again after every short read.
Status read_exact(ByteStream& stream, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = stream.read(buffer.subspan(got));
    if (!n) return fail(protocol_io(n.error()));
    // A read of 0 means the peer has ended the stream; without this check the loop would never
    // finish.
    if (*n == 0) return fail(protocol_io("failed to fill whole buffer"));
    got += *n;
  }
  return {};
}

}  // namespace

Result<std::string> read_broker_frame(ByteStream& stream, std::size_t limit) {
  std::array<char, 4> header{};
  QOR_CHECK(read_exact(stream, header));
  std::uint32_t length = 0;
  // Runs from the last byte to the first, so header bytes 00 01 00 00 give 256. The cast to
  // unsigned char keeps bytes of 0x80 and above from being sign-extended.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  if (length == 0 || length > limit) return fail(protocol_refusal(kInvalidLength));
  std::string body(length, '\0');
  QOR_CHECK(read_exact(stream, body));
  return body;
}

Status write_broker_frame(ByteStream& stream, std::string_view body, std::size_t limit) {
  // The caller's limit may exceed what four bytes can express, hence the separate check against
  // UINT32_MAX before the narrowing cast.
  if (body.empty() || body.size() > limit || body.size() > UINT32_MAX) {
    return fail(protocol_refusal(kInvalidLength));
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
  auto written = stream.write_all(std::string_view(header, sizeof header));
  if (!written) return fail(protocol_io(written.error()));
  written = stream.write_all(body);
  if (!written) return fail(protocol_io(written.error()));
  return {};
}

}  // namespace qor::broker
