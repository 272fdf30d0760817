#pragma once
// The tree under a store root: fixed names, the seven directories every operation needs, and the
// one directory where a runtime's deployment may live.
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/runtime/runtime_manifest.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

inline constexpr std::string_view kRuntimeStoreDir = "runtime-store";
inline constexpr std::string_view kStagingDir = "runtime-staging";
inline constexpr std::string_view kRuntimesDir = "runtimes";
inline constexpr std::string_view kObjectsDir = "objects";
inline constexpr std::string_view kDataClassDir = "data";
inline constexpr std::string_view kExecutableClassDir = "executable";
inline constexpr std::string_view kInstallLockName = "install.lock";

// The store's directories, open, in the order they are created and checked.
struct StoreDirs {
  StorageDir root;
  StorageDir runtime_store;
  StorageDir staging;
  StorageDir runtimes;
  StorageDir objects;
  StorageDir data;
  StorageDir executable;

  const StorageDir& object_class(bool executable_class) const { return executable_class ? executable : data; }
};

// Creates each missing directory (the root with its missing parents) one level at a time, then
// applies the directory rule under its label; the first failure is returned.
Result<StoreDirs> prepare_store_dirs(const std::filesystem::path& store_root);
// The root and runtime-staging alone, made and checked as prepare_store_dirs makes them.
Result<StorageDir> prepare_staging_dir(const std::filesystem::path& store_root);
// The same seven directory rules on an existing store; nothing is created.
Result<StoreDirs> open_store_dirs(const std::filesystem::path& store_root);

// Creates name below parent when missing, then holds it to the directory rule under label.
Result<StorageDir> ensure_store_directory_at(const StorageDir& parent, std::string_view name,
                                             std::string_view label);

// os, "-", cpu, "-" and 16 hexadecimal digits of the SHA-256 over the target's os, cpu,
// accelerator and device families, each followed by a zero byte.
std::string identity_segment(const formats::Target& target);

// store root / "runtimes" / runtime ID / runtime version / identity segment. Touches no file; an
// ID or version that is not one plain directory name ("." or "..") is refused.
Result<std::filesystem::path> deployment_identity_path(const std::filesystem::path& store_root,
                                                       const formats::RuntimeManifest& manifest);

// Whether two paths have the same components (empty and "." components aside), case significant.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Opens a runtime's identity directory from the store root one level at a time, applying the
// directory rule at every level, so no link or mount point on the way can lead elsewhere.
Result<StorageDir> open_identity_directory(const std::filesystem::path& store_root,
                                           const formats::RuntimeManifest& manifest);

}  // namespace qor::store
