#include "content/documents.hpp"

#include "core/json_writer.hpp"

namespace qor::devkit {
namespace {

std::string finish(json::Writer& w) { return std::move(w).take() + "\n"; }

void file_entry(json::Writer& w, std::string_view name, const FileIdentity& file) {
  w.begin_object().key("name").string(name).key("sha256").string(file.sha256).key("bytes").u64(file.bytes);
  w.end_object();
}

// The "packages" member both documents share: one row per runtime, in the set's order.
void package_rows(json::Writer& w, std::span<const SignedStandIn> runtimes) {
  w.key("packages").begin_array();
  for (const SignedStandIn& runtime : runtimes) {
    w.begin_object();
    w.key("runtimeId").string(runtime.control.manifest.runtime_id);
    w.key("runtimeVersion").string(runtime.control.manifest.runtime_version);
    w.key("manifestSha256").string(runtime.manifest_sha256);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

Result<std::string> bundled_runtime_set_json(std::string_view baseline_file, std::string_view archive_sha256,
                                             std::span<const SignedStandIn> runtimes) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("format").string("qor-bundled-runtime-baseline");
  w.key("formatVersion").u64(1);
  w.key("file").string(baseline_file);
  w.key("archiveSha256").string(archive_sha256);
  package_rows(w, runtimes);
  w.end_object();
  std::string text = finish(w);
  if (text.size() != kBundledRuntimeSetBytes) {
    return fail("the bundled runtime set is " + std::to_string(text.size()) + " bytes, not " +
                std::to_string(kBundledRuntimeSetBytes));
  }
  return text;
}

std::string volume_id_for(const FileIdentity& image) { return std::string(kVolumeIdPrefix) + image.sha256.substr(0, 16); }

std::string volume_manifest_json(const VolumeManifestInput& input) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("format").string("qorruntime-volume");
  w.key("formatVersion").u64(1);
  w.key("volumeId").string(input.volume_id);
  w.key("publisherKeyId").string(input.publisher_key_id);
  w.key("baseline").begin_object();
  w.key("file").string(input.baseline_file).key("sha256").string(input.baseline_sha256);
  w.end_object();
  w.key("image").begin_object();
  w.key("file").string(kRuntimeImageName).key("sha256").string(input.image.sha256);
  w.key("bytes").u64(input.image.bytes);
  // The format's words for a read-only volume, kept although the image is ext4 and attached
  // through a loop device here.
  w.key("filesystem").string("ntfs").key("mountPolicy").string("read-only-no-drive-letter");
  w.end_object();
  w.key("inventory").begin_object();
  w.key("fileCount").u64(input.inventory.file_count);
  w.key("logicalBytes").u64(input.inventory.logical_bytes);
  w.key("allocatedBytes").u64(input.inventory.allocated_bytes);
  w.end_object();
  package_rows(w, input.runtimes);
  w.end_object();
  return finish(w);
}

std::string volume_release_json(std::string_view volume_id, std::string_view baseline_sha256,
                                const FileIdentity& image, const FileIdentity& manifest,
                                const FileIdentity& signature) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("format").string("qor-system-runtime-volume-release");
  w.key("formatVersion").u64(1);
  w.key("volumeId").string(volume_id);
  w.key("baselineSha256").string(baseline_sha256);
  w.key("files").begin_array();
  file_entry(w, kRuntimeImageName, image);
  file_entry(w, kVolumeManifestName, manifest);
  file_entry(w, kVolumeSignatureName, signature);
  w.end_array().end_object();
  return finish(w);
}

}  // namespace qor::devkit
