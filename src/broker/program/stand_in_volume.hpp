#pragma once
// The runtime volume as long as its verification and read-only attachment are not part of this
// build: it proves nothing, names no image and carries no image-bound catalog, so every catalog
// is built by listing the system store where the volume would be attached.
#include "broker/runtime_volume.hpp"

namespace qor::broker {

class StandInVolume final : public RuntimeVolume {
 public:
  Result<VerifiedRuntimeVolume> verify_runtime_volume() override { return VerifiedRuntimeVolume{}; }
  Result<std::optional<json::Value>> verify_image_catalog(const VerifiedRuntimeVolume&) override {
    return std::optional<json::Value>();
  }
};

}  // namespace qor::broker
