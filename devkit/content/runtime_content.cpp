/*
 * Builds the content as a chain in which each step pins the bytes of the one before. The signed
 * packages go into a baseline bundle, the manager installs that bundle into a store, and the
 * store's tree becomes the disk image. The image's hash names the volume and goes into its
 * manifest, the manifest is signed, and the release document records the hashes of all three. The
 * steps therefore cannot be reordered freely. The first one that fails ends the build with its
 * error, before the old output is touched.
 */
#include "content/runtime_content.hpp"

#include <algorithm>
#include <vector>

#include "content/archives.hpp"
#include "content/dev_key.hpp"
#include "content/documents.hpp"
#include "content/manager_run.hpp"
#include "content/stand_ins.hpp"
#include "core/sha256.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/files/owned_dir.hpp"
#include "platform/files/text_file.hpp"

namespace qor::devkit {
namespace fs = std::filesystem;

namespace {

// The volume manifest's floor and the bootstrap's bounds on the image size.
constexpr std::uint64_t kMinVolumeFiles = 1000;
constexpr std::uint64_t kMinImageBytes = 1048576;
constexpr std::uint64_t kMaxImageBytes = 4294967296ULL;

// The file is opened by name within its already opened parent folder. The size seen at opening is
// the limit passed to the read.
Result<std::string> read_source(const fs::path& path) {
  auto dir = platform::open_parent(path);
  if (!dir) return fail("could not open " + path.string() + ": " + dir.error().message);
  auto file = platform::open_regular_at(dir->fd.get(), dir->name);
  if (!file) return fail("could not open " + path.string() + ": " + file.error().message);
  auto text = platform::read_up_to(file->fd.get(), file->info.size);
  if (!text) return fail("could not read " + path.string() + ": " + text.error().message);
  return std::move(*text);
}

// The launcher comes from its own option because it is configured for the machine, while the other
// sources have fixed places below the source root.
Result<StandInSources> read_sources(const ContentOptions& options) {
  const fs::path devkit = options.source_root / "devkit";
  StandInSources sources;
  QOR_TRY(sources.python_launcher, read_source(options.python_launcher));
  QOR_TRY(sources.python_bootstrap, read_source(devkit / "runtime" / "python_bootstrap.py"));
  QOR_TRY(sources.video_encoder, read_source(devkit / "runtime" / "video-encoder.sh"));
  QOR_TRY(sources.engine, read_engine_files(devkit / "engine"));
  return sources;
}

Status write_file(const fs::path& path, std::string_view text) {
  if (auto written = platform::write_text_file(path, text); !written) {
    return fail("could not write " + path.string() + ": " + written.error().message);
  }
  return {};
}

// A folder that already exists is no error here, and missing parents are made too.
Status make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("could not make " + path.string() + ": " + ec.message());
  return {};
}

// Hash and length come from the same digest result, so they describe the same bytes.
Result<FileIdentity> identify(const fs::path& path) {
  auto digest = sha256_file(path);
  if (!digest) return fail("could not hash " + path.string() + ": " + digest.error().message);
  return FileIdentity{digest->hex(), digest->byte_count};
}

struct Packages {
  std::vector<SignedStandIn> runtimes;  // in the set's order
  fs::path baseline;
  FileIdentity baseline_identity;
};

// Makes, signs and writes one package per runtime, then bundles them all. The vector keeps the
// order of kBundledRuntimes, which the caller later uses as the activation order, so sorting it
// here would change how the store is activated.
Result<Packages> write_packages(const StandInSources& sources, const Ed25519KeyPair& key, const fs::path& out) {
  Packages packages;
  QOR_CHECK(make_folder(out / "packages"));
  for (const BundledRuntime& runtime : kBundledRuntimes) {
    QOR_TRY(StandInRuntime stand_in, make_stand_in(runtime, sources));
    QOR_TRY(SignedStandIn signed_runtime, sign_stand_in(std::move(stand_in), key));
    QOR_CHECK(write_runtime_package(out / "packages" / package_file_name(signed_runtime.control.manifest),
                                    signed_runtime));
    packages.runtimes.push_back(std::move(signed_runtime));
  }
  packages.baseline = out / kBaselineFileName;
  QOR_CHECK(write_baseline_bundle(packages.baseline, packages.runtimes));
  // The identity is taken from the finished file, because the manager is told to expect the hash
  // of exactly this bundle.
  QOR_TRY(packages.baseline_identity, identify(packages.baseline));
  return packages;
}

// Replaces the output folder with the finished one.
Status move_into_place(const fs::path& finished, const fs::path& output) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the output path counts as present
  // and is removed. A failed status query also gives a type other than not_found and leads to the
  // removal, whose error is then reported.
  if (fs::symlink_status(output, ec).type() != fs::file_type::not_found) {
    if (auto removed = platform::remove_tree(output); !removed) {
      return fail("could not remove the old " + output.string() + ": " + removed.error().message);
    }
  }
  // The old tree has to be gone by now, because a folder cannot be renamed onto one that is not
  // empty. The work folder lies in the output's own parent, which keeps this a plain rename.
  if (auto moved = platform::rename_file(finished, output); !moved) {
    return fail("could not move the runtime content to " + output.string() + ": " + moved.error().message);
  }
  return {};
}

}  // namespace

Result<std::vector<EngineFile>> read_engine_files(const fs::path& engine_folder) {
  std::vector<EngineFile> files;
  std::error_code ec;
  // Failing to open or step through the folder ends the loop with ec set, and the test after the
  // loop turns that into an error instead of returning a short list.
  for (fs::recursive_directory_iterator it(engine_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".py" || it->is_directory(ec)) continue;
    QOR_TRY(std::string content, read_source(it->path()));
    // Paths are kept relative with forward slashes, so a file server.py in the subfolder standin
    // becomes "standin/server.py" and can be appended to a payload folder as it is.
    files.push_back({it->path().lexically_relative(engine_folder).generic_string(), std::move(content)});
  }
  if (ec) return fail("could not list " + engine_folder.string() + ": " + ec.message());
  // Directory iteration has no specified order, so sorting makes the list the same on every run.
  std::sort(files.begin(), files.end(), [](const EngineFile& a, const EngineFile& b) { return a.path < b.path; });
  // The relative path must match exactly, so an app.py in a subfolder does not satisfy this.
  if (std::none_of(files.begin(), files.end(), [](const EngineFile& f) { return f.path == "app.py"; })) {
    return fail(engine_folder.string() + " holds no app.py, the file the engine launch starts");
  }
  return files;
}

Result<ContentSummary> build_runtime_content(const ContentOptions& options) {
  ContentSummary summary;
  QOR_TRY(DevKey key, load_or_create_dev_key(options.keys));
  summary.key_created = key.created;
  summary.key_replaced_because = key.replaced_because;
  QOR_TRY(StandInSources sources, read_sources(options));

  auto parent = platform::open_parent_creating(options.output);
  if (!parent) return fail("could not open the folder of " + options.output.string() + ": " + parent.error().message);
  // For an output named "content" the work folder's name begins with ".content.work-".
  auto work = platform::OwnedDir::create(parent->fd.get(), options.output.parent_path(), "." + parent->name + ".work-");
  if (!work) return fail("could not make a work folder for " + options.output.string() + ": " + work.error().message);
  // The three folders stay apart for a reason: "content" becomes the output, "volume" is the exact
  // tree that goes into the image, and "tmp" takes the manager's request and staging, which must
  // end up in neither.
  const fs::path out = work->path() / "content";
  const fs::path volume = work->path() / "volume";
  const fs::path tmp = work->path() / "tmp";
  QOR_CHECK(make_folder(out));
  QOR_CHECK(make_folder(volume));
  QOR_CHECK(make_folder(tmp));

  QOR_TRY(Packages packages, write_packages(sources, key.pair, out));
  // All packages are signed with the same key, so the first one's key file serves for the whole
  // set. The reference stays valid because packages is not changed after this.
  const std::string& publisher_key = packages.runtimes.front().control.key_file;
  QOR_CHECK(write_file(out / "publisher.pub", publisher_key));

  // The store the volume carries at "r/", installed and activated by the manager itself.
  std::vector<std::string> activation_order;
  for (const SignedStandIn& runtime : packages.runtimes) activation_order.push_back(runtime.manifest_sha256);
  QOR_TRY(ManagerOutcome installed,
          install_baseline_into_new_store(options.manager, volume / "r", publisher_key, packages.baseline,
                                          packages.baseline_identity.sha256, activation_order, tmp));
  for (const std::string& line : installed.progress) summary.health_checks += line.starts_with("Health Check ");

  // The inventory is taken after the installation and is used both to make the image and to fill
  // the manifest. Nothing may be added to the volume folder between here and the making of the
  // image.
  QOR_TRY(summary.inventory, take_inventory(volume));
  if (summary.inventory.file_count < kMinVolumeFiles) {
    return fail("the runtime volume would hold " + std::to_string(summary.inventory.file_count) +
                " files; its manifest requires at least " + std::to_string(kMinVolumeFiles));
  }
  // The image is first made outside its final folder, because that folder is named after the
  // volume id, which is known only once the image has been hashed.
  const fs::path image = work->path() / kRuntimeImageName;
  QOR_CHECK(make_ext4_image(options.mke2fs, volume, summary.inventory, image));
  QOR_TRY(FileIdentity image_identity, identify(image));
  // Both bounds are allowed values: an image of exactly 1048576 bytes passes and one a byte
  // smaller is refused.
  if (image_identity.bytes < kMinImageBytes || image_identity.bytes > kMaxImageBytes) {
    return fail("the runtime volume image is " + std::to_string(image_identity.bytes) + " bytes, outside 1 MiB to 4 GiB");
  }
  summary.volume_id = volume_id_for(image_identity);
  summary.image_bytes = image_identity.bytes;

  const fs::path volume_folder = out / "runtime-volumes" / summary.volume_id;
  QOR_CHECK(make_folder(volume_folder));
  if (auto moved = platform::rename_file(image, volume_folder / kRuntimeImageName); !moved) {
    return fail("could not move the image into " + volume_folder.string() + ": " + moved.error().message);
  }
  const std::string manifest = volume_manifest_json({summary.volume_id, formats::publisher_key_id(key.pair.public_key),
                                                     std::string(kBaselineFileName), packages.baseline_identity.sha256,
                                                     image_identity, summary.inventory, packages.runtimes});
  // The signature covers the exact bytes of this string, and the same string is written below.
  // Rendering the manifest again or changing its white space after this point would break the
  // signature.
  QOR_TRY(Ed25519Signature signature, ed25519_sign(key.pair.seed, as_bytes(manifest)));
  const std::string signature_file =
      formats::armor_control(formats::kSignatureLabel, ByteView(signature.data(), signature.size()));
  QOR_CHECK(write_file(volume_folder / kVolumeManifestName, manifest));
  QOR_CHECK(write_file(volume_folder / kVolumeSignatureName, signature_file));

  // These two identities are computed from the strings in memory that were just written, unlike
  // the image's, which is hashed from its file.
  const FileIdentity manifest_identity{digest_to_hex(sha256_bytes(manifest)), manifest.size()};
  const FileIdentity signature_identity{digest_to_hex(sha256_bytes(signature_file)), signature_file.size()};
  QOR_CHECK(write_file(out / "runtime-volume-release.json",
                       volume_release_json(summary.volume_id, packages.baseline_identity.sha256, image_identity,
                                           manifest_identity, signature_identity)));
  QOR_TRY(std::string bundled_set, bundled_runtime_set_json(kBaselineFileName, packages.baseline_identity.sha256,
                                                            packages.runtimes));
  QOR_CHECK(write_file(out / "bundled-runtime-set.json", bundled_set));

  // This comes last, so that a failure in any step above returns while the previous output is
  // still in place.
  QOR_CHECK(move_into_place(out, options.output));
  return summary;
}

}  // namespace qor::devkit
