#pragma once
// The whole development runtime content of a build, made in one go: the six signed stand-in
// packages, their baseline bundle, the store that the built runtime manager installs from it, the
// runtime volume image holding that store with its signed manifest, and the documents that pin
// all of it (the bundled runtime set and the volume release), with the publisher's public key.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "content/stand_ins.hpp"
#include "content/volume_image.hpp"
#include "core/result.hpp"

namespace qor::devkit {

struct ContentOptions {
  std::filesystem::path source_root;      // the source tree (devkit/runtime, devkit/engine)
  std::filesystem::path python_launcher;  // devkit/runtime's launcher configured for this machine
  std::filesystem::path manager;          // the built qorruntime-manager
  std::filesystem::path mke2fs;
  std::filesystem::path keys;    // the folder of the development publisher key
  std::filesystem::path output;  // replaced whole once everything is made
};

struct ContentSummary {
  std::string volume_id;
  std::uint64_t image_bytes = 0;
  VolumeInventory inventory;
  std::size_t health_checks = 0;
  bool key_created = false;
  std::string key_replaced_because;
};

// Every Python file below the engine folder (devkit/engine) by its path there, in byte order of
// the paths; refused when app.py, the file the engine launch starts, is not among them.
Result<std::vector<EngineFile>> read_engine_files(const std::filesystem::path& engine_folder);

// Everything is made in a work folder beside the output and moves into place only when all of it
// is done, so the output is always one whole, consistent set.
Result<ContentSummary> build_runtime_content(const ContentOptions& options);

}  // namespace qor::devkit
