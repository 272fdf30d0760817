/*
 * Builds a signed LoRA package, from checking the inputs to reading back the result.
 * pack_lora_package validates the pack definition, matches it against the walked source files,
 * hashes them, signs the manifest text and hands everything to write_lora_package_zip. That
 * function fills a partial file and renames it to the destination, which then goes through the
 * ordinary package inspection. The source map links the two readings of the files: hashing stores
 * each CRC-32 in it, and archive writing takes them from there.
 */
#include "formats/lora/lora_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/sha256_pipeline.hpp"
#include "core/wipe.hpp"
#include "formats/archive/entry_stream.hpp"
#include "formats/keys/signing_key.hpp"
#include "formats/lora/lora_bounded_file.hpp"
#include "formats/lora/lora_manifest.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/runtime/armored.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"
#include "platform/zip/zip_writer.hpp"

namespace qor::formats {
namespace {

namespace fs = std::filesystem;
using LoraFile = lora_bundle::FileRecord;

constexpr const char* kRefuseOverwrite = "refusing to overwrite an existing LoRA package";
constexpr const char* kUnfinished = "an unfinished LoRA package already exists at the selected destination";
constexpr std::string_view kPartialExtension = "qorlora.partial";

// Anything at the path, a link to nowhere included.
bool anything_at(const fs::path& path) {
  // stat follows a link and lstat looks at the link itself, so a dangling link fails the first and
  // is found by the second. Any other failure counts as nothing there; the no-replace rename still
  // decides at the end.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

// Removes name in dir only while it is still the file this call made.
void remove_if_same(int dir, const std::string& name, const platform::FileId& id) {
  auto info = platform::stat_at(dir, name);
  if (info && info->id == id) (void)platform::remove_file_at(dir, name);
}

Result<platform::UniqueFd> open_source_root(const fs::path& source) {
  auto opened = platform::open_dir_nofollow(source);
  if (opened) return std::move(opened).value();
  const Error& e = opened.error();
  if (platform::unsafe(e) || e.code == ENOTDIR) return fail("LoRA source must be a regular, non-redirected directory");
  return fail("could not inspect LoRA source: " + e.message);
}

// Every source file in payload-path order, read once: SHA-256 on the pipeline's helper thread, the
// CRC-32 the archive needs here on the same buffers. Digests are taken as the helper finishes
// them, never asked for early: asking would hand a small file's shared buffer over on its own.
Result<std::vector<LoraFile>> hash_sources(int root, LoraSourceMap& sources) {
  Sha256Pipeline pipeline(kEntryChunk);
  std::vector<LoraFile> records;
  std::vector<std::uint64_t> tickets;
  records.reserve(sources.size() + 1);
  std::size_t redeemed = 0;
  // Fills in the oldest digest still missing. records and tickets grow together, so one index
  // serves both, and a record's sha256 is empty text until this has run for it.
  auto redeem = [&]() -> Status {
    QOR_TRY(Sha256Digest digest, pipeline.digest(tickets[redeemed]));
    records[redeemed++].sha256 = digest_to_hex(digest);
    return {};
  };
  for (auto& [path, file] : sources) {
    QOR_TRY(platform::UniqueFd fd, open_lora_source(root, file.rel));
    std::uint32_t crc = 0;
    QOR_TRY(FedStream fed, feed_fd(pipeline, fd.get(), [&](ByteView chunk) { crc = platform::zip_crc32(crc, chunk); }));
    file.crc32 = crc;
    records.push_back({path, fed.byte_count, ""});
    // Digests are taken from the front only: if tickets 0 and 2 are ready but 1 is not, the loop
    // below takes 0 and stops at 1.
    tickets.push_back(fed.ticket);
    while (redeemed < tickets.size() && pipeline.ready(tickets[redeemed])) QOR_CHECK(redeem());
  }
  while (redeemed < tickets.size()) QOR_CHECK(redeem());
  return records;
}

// Copies the pack's facts and adds what the writer works out: the format name, the total size, the
// file records and the key id. files must already be in final order and total must be their summed
// size, as nothing is sorted or added up here.
lora_bundle::Manifest build_manifest(const PackDefinition& pack, std::vector<LoraFile> files, std::uint64_t total,
                                     const Ed25519PublicKey& key) {
  lora_bundle::Manifest m;
  m.format = "qorlora";
  m.format_version = pack.format_version;
  m.lora_id = pack.lora_id;
  m.lora_version = pack.lora_version;
  m.display_name = pack.display_name;
  m.release_channel = pack.release_channel;
  m.redistribution = pack.redistribution;
  m.compatible_model = pack.compatible_model;
  m.compatible_models = pack.compatible_models;
  m.runtime = pack.runtime;
  m.source = pack.source;
  m.license = pack.license;
  m.triggers = pack.triggers;
  m.use_trigger_by_default = pack.use_trigger_by_default;
  m.scale = pack.scale;
  m.rank_class = pack.rank_class;
  m.factors = pack.factors;
  m.installed_bytes = total;
  m.files = std::move(files);
  m.publisher_key_id = publisher_key_id(key);
  return m;
}

Status write_archive(int fd, const LoraPackageContent& content, int source_root, const LoraSourceMap& sources) {
  QOR_TRY(platform::ZipWriter zip, platform::ZipWriter::create(fd));
  // The earliest time the format holds (the epoch comes out as 1980-01-01 00:00:00 in every zone).
  const platform::ZipEntryOptions options{.method = platform::ZipMethod::stored, .mtime = 0, .mode = 0600};
  QOR_CHECK(zip.add_bytes(kLoraManifestEntry, content.manifest_bytes, options));
  QOR_CHECK(zip.add_bytes(kLoraSignatureEntry, as_text(content.signature), options));
  QOR_CHECK(zip.add_bytes(kLoraPublisherKeyEntry, as_text(content.public_key), options));
  for (const LoraFile& record : *content.files) {
    // The licence has a file record but no entry in the source map, so it must be caught before
    // the lookup; otherwise it would end as a missing source.
    if (record.path == content.license_path) {
      QOR_CHECK(zip.add_bytes(record.path, content.license_bytes, options));
      continue;
    }
    auto source = sources.find(record.path);
    if (source == sources.end()) return fail("missing LoRA source " + record.path);
    QOR_TRY(platform::UniqueFd file, open_lora_source(source_root, source->second.rel));
    // Size and CRC-32 come from the hashing pass, not from this second reading.
    QOR_CHECK(zip.add_stored_file(record.path, file.get(), record.size, source->second.crc32, options));
  }
  // The archive is completed first and flushed second, both before the caller renames it, so that
  // a crash does not leave the destination name on contents that never reached the disk.
  QOR_CHECK(zip.finish());
  if (auto flushed = platform::sync_fd(fd); !flushed) return fail(flushed.error().message);
  return {};
}

}  // namespace

std::string lora_partial_name(std::string_view destination_name) {
  // "a.b.qorlora" loses only its last part and becomes "a.b.qorlora.partial"; ".qorlora" has its
  // dot at 0, is kept whole and becomes ".qorlora.qorlora.partial". "x" and "x.qorlora" share one
  // partial name.
  const auto dot = destination_name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const bool extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = extension ? destination_name.substr(0, dot) : destination_name;
  return std::string(stem) + "." + std::string(kPartialExtension);
}

Result<platform::FileId> write_lora_package_zip(const LoraPackageTarget& target, const LoraPackageContent& content,
                                                int source_root, const LoraSourceMap& sources) {
  auto created = platform::create_new_at(target.dir, target.partial, 0644, platform::Access::read_write);
  if (!created) return fail(created.error().message);
  // Stays open until the function returns, which also keeps the file's inode number from being
  // reused while the id below is compared.
  const platform::UniqueFd file = std::move(created).value();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    // The error text is taken before the removal, whose own system call could overwrite errno.
    const std::string text = platform::last_os_error().message;
    (void)platform::remove_file_at(target.dir, target.partial);
    return fail(text);
  }
  const platform::FileId id{st.st_dev, st.st_ino};

  if (auto written = write_archive(file.get(), content, source_root, sources); !written) {
    remove_if_same(target.dir, target.partial, id);
    return fail(std::move(written).error());
  }
  // Never onto a name that was taken meanwhile: what appeared there stays, the partial goes.
  if (auto moved = platform::rename_noreplace_at(target.dir, target.partial, target.dir, target.destination); !moved) {
    remove_if_same(target.dir, target.partial, id);
    return fail(moved.error().exists() ? std::string(kRefuseOverwrite) : moved.error().message);
  }
  // Flushing the folder makes the rename itself durable. From here the file bears the destination
  // name, so a failure removes that name and not the partial one.
  if (auto flushed = platform::sync_fd(target.dir); !flushed) {
    remove_if_same(target.dir, target.destination, id);
    return fail(flushed.error().message);
  }
  return id;
}

Result<lora_bundle::Manifest> pack_lora_package(const fs::path& source, const fs::path& pack_definition,
                                                const fs::path& license, const fs::path& signing_key,
                                                const fs::path& destination) {
  if (anything_at(destination)) return fail(kRefuseOverwrite);
  QOR_TRY(const std::string pack_bytes,
          read_bounded_lora_file(pack_definition, kMaxPackDefinitionBytes, "LoRA pack definition"));
  auto pack = parse_pack_definition(pack_bytes);
  if (!pack) return fail("invalid LoRA pack definition: " + pack.error().message);
  QOR_CHECK(validate_lora_manifest(*pack));

  // Held open to the end, so hashing and archiving both start from this folder even if its path is
  // renamed or replaced meanwhile.
  QOR_TRY(const platform::UniqueFd root, open_source_root(source));
  LoraSourceMap sources;
  QOR_CHECK(walk_lora_source_dir(root.get(), "", sources));
  std::set<std::string, std::less<>> expected;
  for (const FactorRecord& factor : pack->factors) {
    expected.insert(factor.a.path);
    expected.insert(factor.b.path);
  }
  // Equal counts and no source outside the expected set mean that the two sets are equal: {a, c}
  // against {a, b} passes the count but fails on c. A path declared twice counts once, since
  // expected is a set.
  if (sources.size() != expected.size() || any_key_not_in_set(sources, expected)) {
    return fail("LoRA source must contain exactly the declared factor payload");
  }

  QOR_TRY(Ed25519KeyPair key, load_local_signing_key(signing_key));
  // Clears the seed when the function ends, on the failure returns below as well.
  const Wipe wipe_key(key.seed.data(), key.seed.size());
  QOR_TRY(std::vector<LoraFile> files, hash_sources(root.get(), sources));
  QOR_TRY(std::string license_bytes, read_bounded_lora_file(license, kMaxLoraLicenseBytes, "LoRA license"));
  if (license_bytes.empty()) return fail("LoRA license must not be empty");
  files.push_back({pack->license.file, license_bytes.size(), sha256_hex(license_bytes)});
  // Sorted after the licence has joined, so that it takes its place by path; this order becomes
  // that of the signed manifest and of the archive's payload entries.
  std::sort(files.begin(), files.end(), [](const LoraFile& a, const LoraFile& b) { return a.path < b.path; });
  std::uint64_t total = 0;
  for (const LoraFile& file : files) {
    if (__builtin_add_overflow(total, file.size, &total)) return fail("LoRA byte count overflow");
  }

  const lora_bundle::Manifest manifest = build_manifest(*pack, std::move(files), total, key.public_key);
  QOR_CHECK(check_lora_manifest_inventory(manifest, key.public_key));
  LoraPackageContent content;
  // This one text is both signed and stored, so the signature covers exactly the bytes handed to
  // the archive.
  content.manifest_bytes = lora_bundle::encode_lora_manifest(manifest);
  QOR_TRY(content.signature, ed25519_sign(key.seed, as_bytes(content.manifest_bytes)));
  content.public_key = key.public_key;
  // A borrowed pointer: manifest has to outlive content.
  content.files = &manifest.files;
  content.license_path = pack->license.file;
  content.license_bytes = std::move(license_bytes);

  // Missing folders are created only at this point, so an input refused above leaves none behind.
  auto parent = platform::open_parent_creating(destination);
  if (!parent) return fail(parent.error().message);
  const LoraPackageTarget target{parent->fd.get(), lora_partial_name(parent->name), parent->name};
  if (platform::stat_at(target.dir, target.partial)) return fail(kUnfinished);
  QOR_TRY(const platform::FileId written, write_lora_package_zip(target, content, root.get(), sources));

  // The finished file is read back as any package is, trusting only the key it was signed with.
  auto inspected = inspect_lora_package(destination, TrustedPublisherSet{manifest.publisher_key_id});
  if (!inspected) {
    remove_if_same(target.dir, target.destination, written);
    return fail("completed LoRA package failed independent verification: " + inspected.error().message);
  }
  if (!(inspected->manifest == manifest) || !inspected->publisher_trusted) {
    remove_if_same(target.dir, target.destination, written);
    return fail("completed LoRA package did not match its signed manifest");
  }
  return manifest;
}

}  // namespace qor::formats
