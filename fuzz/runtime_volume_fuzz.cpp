// The readers of the runtime volume's published texts: the release descriptor with its contract
// and the image path it pins, the armored signature envelope, and the signed manifest's record with
// its contract. Any bytes give a value or a refusal, never a crash; what is accepted holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/protocol/runtime_volume_release.hpp"
#include "broker/volume_manifest.hpp"

namespace br = qor::broker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto release = br::read_runtime_volume_release(text);
  if (!release && release.error().message.empty()) __builtin_trap();
  auto path = br::bundled_runtime_image_path(text, "/v");
  if (path) {
    // A pinned image lies exactly two levels below the volumes folder, whatever the volume id says.
    if (!release || !release->validate() || path->parent_path().parent_path() != "/v" ||
        path->filename() != "qor-system-runtime.vhdx") {
      __builtin_trap();
    }
  }

  auto envelope = br::parse_armored_envelope(text, br::kVolumeSignatureLabel, 64);
  if (envelope && envelope->size() != 64) __builtin_trap();

  auto manifest = br::read_volume_manifest(text);
  if (manifest && (!manifest->validate() || manifest->packages.size() != 6)) __builtin_trap();
  return 0;
}
