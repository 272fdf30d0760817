#pragma once
// Runtime-store trees built by hand for tests (the signed runtimes come from
// support/signed_runtime.hpp): content objects, deployments of hard links and read-only receipts. Written with plain file calls, not
// with the store's own code, so the store is tested against an independent picture of its layout.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/manifest_fixture.hpp"
#include "formats/runtime/armored.hpp"
#include "formats/runtime/runtime_manifest.hpp"
#include "support/signed_runtime.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

namespace fs = std::filesystem;

// Mode bits of an entry itself (tests run as root, so access checks would not tell).
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool is_read_only(const fs::path& path) { return (mode_of(path) & 0222) == 0; }

// Appends bytes to a read-only file and leaves it read-only again.
inline void append_bytes(const fs::path& path, std::string_view bytes) {
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// While it lives, the calling thread loses root's override of file modes (its other rights stay),
// so a folder without permissions refuses it as it would refuse anyone. active() is false where
// the thread's capabilities cannot be changed.
class WithoutModeOverride {
 public:
  WithoutModeOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutModeOverride() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutModeOverride(const WithoutModeOverride&) = delete;
  WithoutModeOverride& operator=(const WithoutModeOverride&) = delete;

  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

class StoreBuilder {
 public:
  explicit StoreBuilder(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }
  fs::path objects() const { return root_ / "runtime-store" / "objects"; }

  void make_layout() const {
    for (const char* rel : {"runtime-store/objects/data", "runtime-store/objects/executable", "runtime-staging",
                            "runtimes"}) {
      fs::create_directories(root_ / rel);
    }
  }

  fs::path object_path(std::string_view content, bool executable) const {
    return objects() / (executable ? "executable" : "data") / sha256_hex(content);
  }

  // A read-only content object (kept when it exists).
  fs::path write_object(std::string_view content, bool executable) const {
    make_layout();
    fs::path path = object_path(content, executable);
    if (!fs::exists(fs::symlink_status(path))) write_bytes(path, content, fs::perms(0444));
    return path;
  }

  // runtimes / id / version / os-cpu-<16 hex>, computed here from the target.
  fs::path identity_path(const formats::RuntimeManifest& m) const {
    std::string bytes = m.target.os + '\0' + m.target.cpu + '\0' + m.target.accelerator + '\0';
    for (const auto& family : m.target.device_families) bytes += family + '\0';
    return root_ / "runtimes" / m.runtime_id / m.runtime_version /
           (m.target.os + "-" + m.target.cpu + "-" + sha256_hex(bytes).substr(0, 16));
  }

  // Objects for every payload file, a deployment of hard links to them and the three read-only
  // receipts, at the identity path unless another folder is given.
  fs::path deploy(const FixtureRuntime& runtime, fs::path at = {}) const {
    if (at.empty()) at = identity_path(runtime.manifest());
    for (const auto& file : runtime.files) {
      fs::path object = write_object(file.content, file.executable);
      fs::create_directories((at / file.path).parent_path());
      fs::create_hard_link(object, at / file.path);
    }
    write_receipts(runtime, at);
    return at;
  }

  static void write_receipts(const FixtureRuntime& runtime, const fs::path& deployment) {
    const auto& s = runtime.signed_manifest;
    write_bytes(deployment / "qorruntime/manifest.json", s.manifest_bytes, fs::perms(0444));
    write_bytes(deployment / "qorruntime/manifest.sig", s.signature_file, fs::perms(0444));
    write_bytes(deployment / "qorruntime/publisher.pub", s.key_file, fs::perms(0444));
  }

 private:
  fs::path root_;
};

}  // namespace qor::test
