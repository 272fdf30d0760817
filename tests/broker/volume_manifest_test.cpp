// The signed runtime volume manifest: the armored envelope, the signature over the bytes exactly as
// read, the strict record and the system's contract.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/volume_manifest.hpp"
#include "core/text.hpp"
#include "volume_fixture.hpp"
#include "support/ascii_case.hpp"

namespace qor::broker {
namespace {

// The label the envelope cases are parsed against; the public-key label in the table must fail
// against it.
constexpr std::string_view kLabel = "QORRUNTIME-ED25519-SIGNATURE-V1";

// Turns the outcome into text, "" for success, so that good and bad envelopes fit one table. 64 is
// the length of an Ed25519 signature.
std::string envelope_failure(std::string_view text, std::size_t length = 64) {
  auto parsed = parse_armored_envelope(text, kLabel, length);
  return parsed ? "" : parsed.error().message;
}

TEST(VolumeManifest, TheEnvelopeTakesItsLineEndingsLooselyAndItsPayloadStrictly) {
  // 64 bytes make 88 base64 characters, the last two of them padding. The case that drops two
  // characters therefore removes exactly the padding.
  const std::string payload = base64_encode(Bytes(64, 7));
  const std::string label(kLabel);
  // Blank space is accepted after the payload line, but a space on the label or payload line is
  // not. The '-' and '_' cases rule out the URL-safe alphabet. The 63 and 65 byte payloads are
  // well-formed base64, and 65 bytes also take 88 characters, so only the decoded length can
  // refuse them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {label + "\n" + payload + "\n", ""},
      {label + "\r\n" + payload + "\r\n", ""},
      {label + "\n" + payload, ""},
      {label + "\n" + payload + "\n\n \t\n", ""},
      {label + "\n" + payload + "\r\n\r\n", ""},
      {label + "\n" + payload + "\nx\n", "Runtime-volume signature envelope has trailing data."},
      {label + " \n" + payload + "\n", "Runtime-volume signature envelope is invalid."},
      {"", "Runtime-volume signature envelope is invalid."},
      {"QORRUNTIME-ED25519-PUBLIC-V1\n" + payload + "\n", "Runtime-volume signature envelope is invalid."},
      {label + "\n", "Runtime-volume signature payload is missing."},
      {label, "Runtime-volume signature payload is missing."},
      {label + "\n" + payload + " \n", "Runtime-volume signature payload is not base64."},
      {label + "\n" + payload.substr(0, payload.size() - 2) + "\n", "Runtime-volume signature payload is not base64."},
      {label + "\n-" + payload.substr(1) + "\n", "Runtime-volume signature payload is not base64."},
      {label + "\n_" + payload.substr(1) + "\n", "Runtime-volume signature payload is not base64."},
      {label + "\n" + base64_encode(Bytes(63, 7)) + "\n", "Runtime-volume signature payload length is invalid."},
      {label + "\n" + base64_encode(Bytes(65, 7)) + "\n", "Runtime-volume signature payload length is invalid."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(envelope_failure(text), expected) << text;
}

// A manifest edited before signing, verified with the fixture's key: the failure text or "".
std::string verified(const std::function<void(RuntimeVolumeManifest&)>& edit) {
  // The fixture signs after the edit, so the signature matches in every case and a refusal comes
  // from the checks behind it.
  test::SignedVolume volume(edit);
  auto manifest = verify_volume_manifest(volume.manifest, volume.signature, volume.publisher_key);
  return manifest ? "" : manifest.error().message;
}

TEST(VolumeManifest, TheContractHoldsEveryFieldToItsRule) {
  const std::string contract = "Runtime-volume manifest does not satisfy the system contract.";
  using Edit = std::function<void(RuntimeVolumeManifest&)>;
  // Pairs on either side of a limit show where it lies: 1048576 image bytes pass and 1048575 fail,
  // although the real image has 1049810, since the verifier is given only the text. A bare
  // ".qorbaseline" passes as a file name. The uppercase key id fails on its form, while 64 times
  // 'c' has the right form and fails only when compared with the key.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](RuntimeVolumeManifest&) {}, ""},
      {[](RuntimeVolumeManifest& m) { m.image.bytes = 1048576; }, ""},
      {[](RuntimeVolumeManifest& m) { m.image.bytes = 1048575; }, contract},
      {[](RuntimeVolumeManifest& m) { m.inventory.file_count = 999; }, contract},
      {[](RuntimeVolumeManifest& m) { m.inventory.logical_bytes = 0; }, contract},
      {[](RuntimeVolumeManifest& m) { m.inventory.allocated_bytes = 0; }, contract},
      {[](RuntimeVolumeManifest& m) { m.packages.pop_back(); }, contract},
      {[](RuntimeVolumeManifest& m) { m.packages.push_back(m.packages.back()); }, contract},
      {[](RuntimeVolumeManifest& m) { m.packages[2].runtime_version.clear(); }, contract},
      {[](RuntimeVolumeManifest& m) { m.packages[3].manifest_sha256[0] = 'A'; }, contract},
      {[](RuntimeVolumeManifest& m) { m.baseline.file = ".qorbaseline"; }, ""},
      {[](RuntimeVolumeManifest& m) { m.baseline.file = "x.qorbaselin"; }, contract},
      {[](RuntimeVolumeManifest& m) { m.image.filesystem = "ext4"; }, contract},
      {[](RuntimeVolumeManifest& m) { m.image.mount_policy = "read-only"; }, contract},
      {[](RuntimeVolumeManifest& m) { m.image.file = "other.vhdx"; }, contract},
      {[](RuntimeVolumeManifest& m) { m.volume_id = "qor-runtime-1"; }, contract},
      {[](RuntimeVolumeManifest& m) { m.format_version = 2; }, contract},
      {[](RuntimeVolumeManifest& m) { m.publisher_key_id = test::ascii_uppercase(m.publisher_key_id); }, contract},
      {[](RuntimeVolumeManifest& m) { m.publisher_key_id = std::string(64, 'c'); },
       "Runtime-volume publisher identity differs from its signing key."},
  };
  // A lambda has no useful printed form, so the index, counted from 0, names the failing row.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(verified(cases[i].first), cases[i].second) << "case " << i;
}

TEST(VolumeManifest, TheSignatureCoversTheBytesExactlyAsRead) {
  test::SignedVolume volume;
  std::string reformatted = volume.manifest;
  // One space after the opening brace leaves the JSON value unchanged but not the signed bytes.
  reformatted.insert(1, " ");
  std::string crlf;
  for (char c : volume.manifest) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& bytes : {reformatted, crlf}) {
    auto manifest = verify_volume_manifest(bytes, volume.signature, volume.publisher_key);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "Runtime-volume signature verification failed.");
  }
  test::SignedVolume other;
  // The foreign key also differs from the manifest's key id, yet the expected text is the
  // signature's: the signature is checked before the publisher's identity.
  auto foreign = verify_volume_manifest(volume.manifest, volume.signature, other.publisher_key);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "Runtime-volume signature verification failed.");
}

TEST(VolumeManifest, TheKeyAndSignatureMustBeWhatTheyClaim) {
  test::SignedVolume volume;
  // y = 2 does not lie on the curve.
  Bytes off_curve(32, 0);
  // The encoding is little-endian, so byte 0 holds the lowest digits of y.
  off_curve[0] = 2;
  const std::string bad_key = test::armored(kVolumePublicKeyLabel, off_curve);
  auto refused_key = verify_volume_manifest(volume.manifest, volume.signature, bad_key);
  ASSERT_FALSE(refused_key);
  EXPECT_EQ(refused_key.error().message, "Runtime-volume publisher key is invalid.");

  Bytes high_scalar(64, 0);
  // Byte 63 is the top of the little-endian scalar S. 0xF0 there puts S far above the group order,
  // whose top byte is 0x10. The expected text tells such a malformed signature from one that
  // merely does not match.
  high_scalar[63] = 0xF0;
  auto refused_signature =
      verify_volume_manifest(volume.manifest, test::armored(kVolumeSignatureLabel, high_scalar), volume.publisher_key);
  ASSERT_FALSE(refused_signature);
  EXPECT_EQ(refused_signature.error().message, "Runtime-volume signature is invalid.");

  // A key of 31 bytes fails in the envelope, before the curve check; the text speaks of a
  // signature payload for keys too.
  auto short_key = verify_volume_manifest(volume.manifest, volume.signature,
                                          test::armored(kVolumePublicKeyLabel, Bytes(31, 1)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message, "Runtime-volume signature payload length is invalid.");
}

TEST(VolumeManifest, ASignedManifestWithMembersTheRecordsDoNotDefineIsRefusedByTheReader) {
  test::SignedVolume volume;
  // Only the start of the text is fixed here; what follows it is the reader's detail.
  const std::string lead = "Runtime-volume manifest is invalid: ";
  std::string extra_top = volume.manifest;
  extra_top.insert(1, "\"note\":1,");
  std::string extra_image = volume.manifest;
  // The searched piece, "image": {, is 10 characters long, so the new member lands just inside the
  // nested object.
  extra_image.insert(extra_image.find("\"image\": {") + 10, "\"label\":\"x\",");
  std::string repeated = volume.manifest;
  // The second "format" repeats the same value: a duplicate key is refused even when both agree.
  repeated.insert(1, "\"format\":\"qorruntime-volume\",");
  std::string textual_version = volume.manifest;
  // 18 is the length of the searched piece including the digit, so the number 1 becomes the string
  // "1" and nothing else moves.
  textual_version.replace(textual_version.find("\"formatVersion\": 1"), 18, "\"formatVersion\": \"1\"");
  for (const std::string& bytes : {extra_top, extra_image, repeated, textual_version}) {
    // Each altered text is signed again with the fixture's key. Without that, the signature check
    // would refuse it before the reader saw the extra member.
    auto manifest = verify_volume_manifest(bytes, volume.sign(bytes), volume.publisher_key);
    ASSERT_FALSE(manifest) << bytes;
    EXPECT_TRUE(manifest.error().message.starts_with(lead)) << manifest.error().message;
  }
}

}  // namespace
}  // namespace qor::broker
