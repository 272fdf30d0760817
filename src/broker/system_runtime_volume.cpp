/*
 * Proves the runtime volume in a fixed order: pinned release, signed manifest, image identity,
 * attachment, then the mounted store. verify_runtime_volume leaves the image's path, its
 * descriptor and any new mount's id in members, which the catalog check and detach_refused use
 * afterwards. Each step relies on values the earlier ones established, so the order matters.
 */
#include "broker/system_runtime_volume.hpp"

#include <sys/stat.h>

#include "broker/image_catalog.hpp"
#include "broker/volume_files.hpp"
#include "broker/volume_manifest.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/volume/volume_attach.hpp"

namespace qor::broker {
namespace {

namespace fs = std::filesystem;

// The image, opened without following a link and without blocking on anything special; its
// size and kind are read from the descriptor.
Result<platform::OpenFile> open_image(const fs::path& path, std::string_view failure) {
  auto parent = platform::open_parent(path);
  if (!parent) return fail(std::string(failure) + parent.error().message);
  auto opened = platform::open_at(parent->fd.get(), parent->name);
  if (!opened) return fail(std::string(failure) + opened.error().message);
  return std::move(*opened);
}

}  // namespace

Result<VerifiedRuntimeVolume> SystemRuntimeVolume::verify_runtime_volume() {
  QOR_TRY(RuntimeVolumeRelease release, read_runtime_volume_release(setup_.reattach.release));
  QOR_CHECK(release.validate());
  QOR_TRY(fs::path folder, join_safe_file_name(setup_.reattach.runtime_volumes_dir, release.volume_id));
  QOR_TRY(std::string manifest_bytes, read_release_file(release.files, folder, kVolumeManifestName,
                                                        "Could not read runtime-volume manifest: "));
  QOR_TRY(std::string signature_text, read_release_file(release.files, folder, kVolumeSignatureName,
                                                        "Could not read runtime-volume signature: "));
  if (!is_valid_utf8(signature_text)) return fail("Runtime-volume signature is not UTF-8.");
  QOR_TRY(RuntimeVolumeManifest manifest,
          verify_volume_manifest(manifest_bytes, signature_text, setup_.publisher_key));
  // A good signature alone does not show which volume was signed, so the manifest must also name
  // the release's volume and baseline.
  if (manifest.volume_id != release.volume_id || manifest.baseline.sha256 != release.baseline_sha256) {
    return fail("Runtime-volume signed identity differs from the bundled release.");
  }

  QOR_TRY(fs::path image_path, join_safe_file_name(folder, manifest.image.file));
  QOR_TRY(platform::OpenFile image, open_image(image_path, "Could not inspect runtime VHDX: "));
  if (!image.info.is_regular() || image.info.size != manifest.image.bytes) {
    return fail("Runtime VHDX size does not match its signed manifest.");
  }
  // Three sources must agree on the size: the open descriptor, the signed manifest and the release
  // entry. The digest is only compared between the two records here; the image's bytes are hashed
  // in verify_image_catalog.
  QOR_TRY(const ReleaseFile* pinned, bundled_release_file(release.files, manifest.image.file));
  if (pinned->bytes != image.info.size || pinned->sha256 != manifest.image.sha256) {
    return fail("Runtime VHDX identity does not match its signed manifest.");
  }

  // What the folder shows before and after the attach step tells whether this start mounted it.
  QOR_TRY(std::optional<std::uint64_t> before, platform::visible_volume_mount(setup_.volume_dir));
  QOR_CHECK(reattach_runtime_disk(setup_.reattach, image_path, image.fd.get()));
  QOR_TRY(std::optional<std::uint64_t> after, platform::visible_volume_mount(setup_.volume_dir));
  // With no mount before and id 41 after, 41 is recorded as this start's own. With 41 both times,
  // or nothing visible after, nothing is recorded and detach_refused leaves the mount alone.
  if (after && after != before) attached_here_ = after;
  // Kept before the store check below, so that a failure there still leaves detach_refused what it
  // needs to undo the attachment.
  image_path_ = image_path;
  image_ = std::move(image.fd);
  struct stat store {};
  const fs::path store_root = setup_.volume_dir / "r";
  if (::stat(store_root.c_str(), &store) != 0 || !S_ISDIR(store.st_mode)) {
    return fail("The verified runtime VHDX is not mounted at its protected store.");
  }
  return VerifiedRuntimeVolume{std::move(image_path), manifest.image.sha256};
}

Status SystemRuntimeVolume::detach_refused() {
  if (!attached_here_ || !image_) return {};
  const std::uint64_t mount = *attached_here_;
  // Cleared before the attempt, so a second call does nothing, even when the detach failed.
  attached_here_.reset();
  return detach_runtime_disk(setup_.reattach, image_path_, image_.get(), mount);
}

Result<std::optional<json::Value>> SystemRuntimeVolume::verify_image_catalog(const VerifiedRuntimeVolume& volume) {
  // The descriptor the volume was verified through; another image is opened afresh.
  if (!image_ || volume.image_path != image_path_) {
    QOR_TRY(platform::OpenFile image, open_image(volume.image_path, "Could not open runtime VHDX: "));
    image_path_ = volume.image_path;
    image_ = std::move(image.fd);
  }
  // The digest must match before anything is read from the mounted folder, because the catalog is
  // believed on the strength of the image's hash.
  QOR_CHECK(check_image_digest(image_.get(), volume.image_sha256));
  return read_image_catalog(setup_.volume_dir);
}

}  // namespace qor::broker
