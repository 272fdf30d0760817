/*
 * Seals a record by joining its canonical text and that text's MAC in one JSON object, and opens
 * one by parsing it, encoding the record again and checking the MAC before the record is handed
 * out.
 */
#include "broker/checkpoint_envelope.hpp"

#include "core/hex.hpp"
#include "core/hmac.hpp"

namespace qor::broker {

std::string seal_checkpoint(const CheckpointKey& key, const CheckpointData& data) {
  const std::string sealed = encode_checkpoint_data(data);
  const std::string mac = hex_encode(hmac_sha256(key, as_bytes(sealed)));
  std::string out;
  // The fixed text takes 8 + 15 + 2 = 25 bytes, so 26 extra cover it.
  out.reserve(sealed.size() + mac.size() + 26);
  out.append(R"({"data":)").append(sealed).append(R"(,"hmacSha256":")").append(mac).append(R"("})");
  return out;
}

Result<CheckpointData> open_checkpoint(const CheckpointKey& key, std::string_view text) {
  auto envelope = decode_checkpoint_envelope(text);
  if (!envelope) return fail("Runtime Broker checkpoint is malformed: " + envelope.error().message);
  const std::string sealed = encode_checkpoint_data(envelope->data);
  std::array<std::uint8_t, 32> expected{};
  // Exactly 64 digits fill the 32 bytes of expected.
  if (envelope->hmac_sha256.size() != 64 || !hex_decode_into(envelope->hmac_sha256, expected, HexCase::any)) {
    return fail("Runtime Broker checkpoint seal is malformed");
  }
  if (!hmac_sha256_verify(key, as_bytes(sealed), expected)) return fail("Runtime Broker checkpoint seal does not verify");
  return std::move(envelope->data);
}

}  // namespace qor::broker
