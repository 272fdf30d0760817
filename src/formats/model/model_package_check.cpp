/*
 * Decides whether a model package file is acceptable, each step resting on the one before. The
 * file is opened once and its descriptor moves into the archive object that all later reads go
 * through. The control entries are read first, then the signature is checked, and after that the
 * manifest is parsed and held to its rules. Its file list becomes a lookup table that drives both
 * the walk over the archive and the reads of the intake, licence and text-encoder entries. The
 * first failure ends the inspection.
 */
#include "formats/model/model_package_check.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/text.hpp"
#include "formats/archive/entry_rule.hpp"
#include "formats/archive/package_file.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/keys/publisher_key.hpp"
#include "formats/model/model_manifest.hpp"
#include "formats/model/model_text_encoder_dir.hpp"
#include "formats/model/model_tool_intake.hpp"

namespace qor::formats::model_bundle {
namespace {

constexpr const char* kNotRegular = "The model package is redirected or is not a regular file.";
constexpr std::array<std::string_view, 3> kControlEntries = {kPackageManifestEntry, kPackageSignatureEntry,
                                                             kPackagePublisherKeyEntry};

// The package file, opened no-follow and non-blocking and judged from its descriptor.
Result<platform::UniqueFd> open_package_file(const std::filesystem::path& path) {
  QOR_TRY(platform::OpenFile file,
          open_checked_file(path, {"Could not inspect the model package: ", kNotRegular, ""}));
  // The descriptor is a member of a local, which a return statement does not move implicitly, so
  // it is moved out by hand.
  return std::move(file.fd);
}

// Every entry in archive order: a portable name, a plain file, once, declared or a control entry,
// stored, and of its declared size; then every expected name must have been seen.
Status check_inventory(const ModelArchive& archive, const DeclaredFiles& declared) {
  // The exact names serve the duplicate test and the final presence test. The lower-cased ones
  // catch names that differ by case alone, such as "a/B.bin" and "a/b.bin".
  std::set<std::string> seen;
  std::unordered_set<std::string> folded;
  const std::uint64_t count = archive.zip().entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto reader = archive.zip().open_entry(i);
    if (!reader) return fail(reader.error().message);
    const platform::ZipEntry& entry = reader->entry();
    const std::string& name = entry.name;
    QOR_CHECK(check_portable_payload_path(name));
    if (const auto fault = entry_fault(entry, name)) return fail(entry_fault_text(*fault, name));
    if (!seen.insert(name).second) return fail("duplicate archive entry " + name);
    auto record = declared.find(name);
    const bool control = std::find(kControlEntries.begin(), kControlEntries.end(), name) != kControlEntries.end();
    if (!control && record == declared.end()) return fail("undeclared archive entry " + name);
    // Declared paths never collide by letter case, but one may with a control entry.
    if (!folded.insert(ascii_lowercase(name)).second) return fail("duplicate archive entry " + name);
    if (entry.method != platform::kZipStored) return fail("compressed archive entries are not permitted: " + name);
    // A control entry normally has no record, hence the test for one before its size is read.
    // Sizes alone are compared here; no payload is hashed in this walk.
    if (record != declared.end() && entry.size != record->second->size) return fail("size mismatch for " + name);
  }
  // The walk above refuses extra entries; this part finds missing ones. Two declared files give
  // five expected names. The views point into the constants and the keys of declared, which
  // outlive the set.
  std::set<std::string_view> expected(kControlEntries.begin(), kControlEntries.end());
  for (const auto& [path, record] : declared) expected.insert(path);
  for (std::string_view name : expected) {
    if (!seen.contains(std::string(name))) return fail("declared file is absent: " + std::string(name));
  }
  return {};
}

}  // namespace

// Hashes the bytes as signed, not a re-encoding of the parsed manifest, so even a change of
// spacing gives another digest.
std::string InspectedModelPackage::manifest_sha256() const { return sha256_hex(manifest_bytes); }

Result<InspectedModelPackage> inspect_model_package(const std::filesystem::path& path,
                                                    const TrustedPublisherSet& trusted) {
  QOR_TRY(platform::UniqueFd file, open_package_file(path));
  QOR_TRY(const ModelArchive archive, read_model_archive(std::move(file)));
  return inspect_model_archive(archive, trusted);
}

Result<ModelArchive> read_model_archive(platform::UniqueFd file) {
  // The limits come to 4194304 / 98 + 3 = 42802 entries and 2 * 4194304 + 4096 = 8392704 bytes of
  // names. The reader gets the bare descriptor, so the owner must live as long as it does; the
  // return below puts both into one ModelArchive.
  auto zip = platform::ZipArchive::open(file.get(), kModelPackageZipLimits);
  if (!zip) return fail("invalid ZIP64 bundle: " + zip.error().message);
  return ModelArchive(std::move(file), std::move(zip).value());
}

Result<InspectedModelPackage> inspect_model_archive(const ModelArchive& archive, const TrustedPublisherSet& trusted) {
  // The last argument of each read is its size limit: 4194304 bytes for the manifest, 64 for the
  // signature and 32 for the key.
  QOR_TRY(std::string manifest_bytes, read_model_archive_entry(archive, kPackageManifestEntry, kMaxSignedManifestBytes));
  QOR_TRY(std::string signature_bytes, read_model_archive_entry(archive, kPackageSignatureEntry, Ed25519Signature{}.size()));
  QOR_TRY(std::string key_bytes, read_model_archive_entry(archive, kPackagePublisherKeyEntry, Ed25519PublicKey{}.size()));

  // Nothing of the manifest is interpreted before its signature holds.
  QOR_TRY(const PackageSignature signed_by, check_package_signature(manifest_bytes, signature_bytes, key_bytes,
                                                                    "manifest signature verification failed"));
  InspectedModelPackage out;
  out.public_key = signed_by.key;
  out.signature = signed_by.signature;
  auto manifest = parse_model_manifest(manifest_bytes);
  if (!manifest) return fail("invalid manifest: " + manifest.error().message);
  out.manifest = std::move(manifest).value();
  out.manifest_bytes = std::move(manifest_bytes);
  const Manifest& m = out.manifest;
  QOR_CHECK(check_model_manifest(m, out.public_key));

  // The table holds pointers into out.manifest.files, so that vector must not change until the
  // last read below. A repeated path would be dropped silently by emplace, which is why
  // check_model_manifest has to refuse duplicates first.
  DeclaredFiles declared;
  std::set<std::string> paths;
  for (const FileRecord& file : m.files) {
    declared.emplace(file.path, &file);
    paths.insert(file.path);
  }
  QOR_CHECK(check_inventory(archive, declared));

  QOR_TRY(std::string intake, read_verified_model_entry(archive, declared, m.intake_path, kMaxIntakeBytes));
  QOR_TRY(out.intake, validate_intake(intake, m.runtime.id, m.runtime.version, m.package_id));
  QOR_CHECK(check_tool_assets_present(out.intake, paths));
  // The licence text is not kept; the read is made for its checks alone.
  QOR_CHECK(read_verified_model_entry(archive, declared, m.license.file, kMaxLicenseBytes));
  // This entry is optional, unlike the intake and the licence, so it is read when the manifest
  // declares it.
  if (declared.contains(kTextEncoderDirPath)) {
    QOR_TRY(std::string dir, read_verified_model_entry(archive, declared, kTextEncoderDirPath, kMaxTextEncoderDirBytes));
    QOR_CHECK(read_text_encoder_dir(dir, paths));
  }
  // The signature was checked with the key the package itself carries, so it ties the manifest to
  // that key but does not say whether the caller trusts its holder. This lookup answers that, and
  // callers must look at the flag because false is still a successful result.
  out.publisher_trusted = trusted.contains(m.publisher_key_id);
  return out;
}

}  // namespace qor::formats::model_bundle
