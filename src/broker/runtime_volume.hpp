#pragma once
// What the broker needs of the read-only system runtime volume: proof at start that the installed
// volume is genuine and attached read-only at the system store, and the image-bound catalog that
// can stand for a list of that store.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::broker {

struct VerifiedRuntimeVolume {
  std::filesystem::path image_path;  // the verified disk image
  std::string image_sha256;          // its SHA-256, 64 lowercase hexadecimal digits
};

class RuntimeVolume {
 public:
  virtual ~RuntimeVolume() = default;

  // Checks the installed volume against the pinned release and attaches it read-only at the
  // system store; the failure text otherwise.
  virtual Result<VerifiedRuntimeVolume> verify_runtime_volume() = 0;

  // Hashes the whole image against its signed manifest, then reads the image-bound catalog: its
  // value, nothing when the image carries no catalog file, or the failure text.
  virtual Result<std::optional<json::Value>> verify_image_catalog(const VerifiedRuntimeVolume& volume) = 0;

  // The start has refused what it verified: an attachment that this start made is taken back, one
  // that stood before is kept. The failure text otherwise.
  virtual Status detach_refused() { return {}; }
};

}  // namespace qor::broker
