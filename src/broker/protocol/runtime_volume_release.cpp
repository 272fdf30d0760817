/*
 * Reads the runtime-volume release descriptor, checks it against its contract and derives the path
 * of the volume image from it. Reading and judging are separate steps: read_runtime_volume_release
 * ensures only the shape, so validate has to follow before the values are relied on.
 * bundled_runtime_image_path runs the whole chain of read, validate and two checked joins, and
 * stops at the first failure.
 */
#include "broker/protocol/runtime_volume_release.hpp"

#include "broker/protocol/file_name.hpp"
#include "core/hex.hpp"
#include "core/json_record.hpp"

namespace qor::json {

// Declared ahead of the records, since an explicit specialization has to come before a use that
// would instantiate the primary template.
template <> struct Codec<broker::ReleaseFile> : RecordCodec<broker::ReleaseFile> {};
template <> struct Codec<broker::RuntimeVolumeRelease> : RecordCodec<broker::RuntimeVolumeRelease> {};

template <>
const Record<broker::ReleaseFile>& RecordCodec<broker::ReleaseFile>::record() {
  using T = broker::ReleaseFile;
  static const auto r = Record<T>("ReleaseFile", kStrictObject)
                            .required("name", &T::name)
                            .required("sha256", &T::sha256)
                            .required("bytes", &T::bytes);
  return r;
}

template <>
const Record<broker::RuntimeVolumeRelease>& RecordCodec<broker::RuntimeVolumeRelease>::record() {
  using T = broker::RuntimeVolumeRelease;
  static const auto r = Record<T>("RuntimeVolumeRelease", kStrictObject)
                            .required("format", &T::format)
                            .required("formatVersion", &T::format_version)
                            .required("volumeId", &T::volume_id)
                            .required("baselineSha256", &T::baseline_sha256)
                            .optional("payloadBaseUrl", &T::payload_base_url)
                            .required("files", &T::files);
  return r;
}

}  // namespace qor::json

namespace qor::broker {
namespace {

constexpr std::string_view kReleaseFormat = "qor-system-runtime-volume-release";
constexpr std::size_t kReleaseFileCount = 3;
constexpr std::string_view kHttpsPrefix = "https://";

// A base URL is only carried, never fetched from: it must at least be HTTPS and name no user,
// query or fragment.
bool is_bounded_https_base(std::string_view url) {
  return url.starts_with(kHttpsPrefix) && url.find_first_of("@#?") == std::string_view::npos;
}

}  // namespace

Result<RuntimeVolumeRelease> read_runtime_volume_release(std::string_view text) {
  auto release = json::Codec<RuntimeVolumeRelease>::record().parse(text);
  if (!release) return fail("Bundled runtime-volume release is invalid: " + release.error().message);
  return release;
}

Status RuntimeVolumeRelease::validate() const {
  // The volume id is tested for its prefix only; whether it can serve as a folder name is decided
  // later, in join_safe_file_name.
  if (format != kReleaseFormat || format_version != 1 || !volume_id.starts_with(kVolumeIdPrefix) ||
      !is_lower_hex(baseline_sha256, 64) || files.size() != kReleaseFileCount) {
    return fail("Bundled runtime-volume release does not satisfy its contract.");
  }
  // An absent URL is valid; only one that is present is judged.
  if (payload_base_url && !is_bounded_https_base(*payload_base_url)) {
    return fail("Runtime-volume payload URL is not a bounded HTTPS base URL.");
  }
  // Together with the count of three checked above, finding each of these three names exactly once
  // leaves no room for a further file.
  for (std::string_view name : {kVolumeManifestName, kVolumeSignatureName, kRuntimeImageName}) {
    QOR_CHECK(bundled_release_file(files, name));
  }
  return {};
}

// Scans the whole list rather than stopping at the first hit, so that a repeated name is noticed
// and refused. The returned pointer refers into files and is valid only while that vector lives
// and is not changed.
Result<const ReleaseFile*> bundled_release_file(const std::vector<ReleaseFile>& files, std::string_view name) {
  const ReleaseFile* found = nullptr;
  std::size_t matches = 0;
  for (const ReleaseFile& file : files) {
    if (file.name != name) continue;
    found = &file;
    ++matches;
  }
  // The count is tested first: with no match found is still null, and the short circuit keeps it
  // from being dereferenced.
  if (matches != 1 || !is_lower_hex(found->sha256, 64) || found->bytes == 0) {
    return fail("Bundled runtime-volume file identity is invalid: " + std::string(name));
  }
  return found;
}

Result<std::filesystem::path> join_safe_file_name(const std::filesystem::path& folder, std::string_view name) {
  if (!is_single_component(name)) return fail("Runtime-volume image name is unsafe.");
  return folder / std::string(name);
}

Result<std::filesystem::path> bundled_runtime_image_path(std::string_view release_text,
                                                         const std::filesystem::path& runtime_volumes_dir) {
  QOR_TRY(RuntimeVolumeRelease release, read_runtime_volume_release(release_text));
  QOR_CHECK(release.validate());
  // An id such as "qor-system-runtime-/../x" has the right prefix and passes validate, but its
  // separators make this join refuse it, so the path stays one level below the given folder.
  QOR_TRY(std::filesystem::path volume_folder, join_safe_file_name(runtime_volumes_dir, release.volume_id));
  return join_safe_file_name(volume_folder, kRuntimeImageName);
}

}  // namespace qor::broker
