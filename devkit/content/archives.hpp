#pragma once
// The two archives a runtime publisher ships: one ".qorruntime" package per runtime, and the
// ".qorbaseline" bundle that carries a whole set with each distinct content object stored once.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "content/stand_ins.hpp"
#include "core/ed25519.hpp"
#include "core/result.hpp"
#include "formats/runtime/armored.hpp"

namespace qor::devkit {

struct SignedStandIn {
  formats::SignedControlFiles control;
  std::vector<PayloadFile> files;  // in manifest order
  std::string manifest_sha256;     // of control.manifest_bytes
};

Result<SignedStandIn> sign_stand_in(StandInRuntime runtime, const Ed25519KeyPair& key);

// The file name of a runtime's package: "<runtimeId>-<runtimeVersion>.qorruntime".
std::string package_file_name(const formats::RuntimeManifest& manifest);

// Writes a new file (none may be at path): the three control files, then the payload in manifest
// order, every entry deflated.
Status write_runtime_package(const std::filesystem::path& path, const SignedStandIn& runtime);

// Writes a new baseline bundle of the runtimes: the index (rows in ascending order), each
// runtime's receipt, then every distinct content object once, in object order.
Status write_baseline_bundle(const std::filesystem::path& path, std::span<const SignedStandIn> runtimes);

}  // namespace qor::devkit
