#pragma once
// Inspecting a ".qormodel" package before anything in it is trusted: the container rules, the
// Ed25519 signature over the exact manifest bytes, the manifest against the archive's inventory,
// and the few entries the app interprets (intake contract, licence, text-encoder folder). Nothing
// is written and no payload is extracted; payload digests are checked when files are placed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "core/result.hpp"
#include "formats/keys/publisher_key.hpp"
#include "formats/model/model_archive.hpp"
#include "formats/model/model_intake.hpp"
#include "formats/model/model_receipt.hpp"
#include "platform/zip/zip_reader.hpp"

namespace qor::formats::model_bundle {

inline constexpr std::string_view kPackageManifestEntry = "qormodel/manifest.json";
inline constexpr std::string_view kPackageSignatureEntry = "qormodel/manifest.sig";
inline constexpr std::string_view kPackagePublisherKeyEntry = "qormodel/publisher.pub";
inline constexpr std::size_t kMaxIntakeBytes = 4194304;
inline constexpr std::size_t kMaxLicenseBytes = 4194304;

// No archive can hold more entries than a manifest of kMaxSignedManifestBytes can declare (a file
// record takes at least 98 bytes of JSON) plus the three control entries; larger ones are refused
// before their central directory is read.
inline constexpr std::uint64_t kMaxModelPackageEntries = kMaxSignedManifestBytes / 98 + 3;

// Every entry is named by a record of the signed manifest (besides the control entries), so the
// names together take no more than the manifest may; twice that, since a writer may repeat a
// name that is not ASCII in a Unicode path field. This bounds the central directory before it is
// read.
inline constexpr platform::ZipLimits kModelPackageZipLimits{kMaxModelPackageEntries, 2 * kMaxSignedManifestBytes + 4096,
                                                            std::numeric_limits<std::uint64_t>::max()};

using formats::TrustedPublisherSet;

// A package that passed inspection: its signed manifest (bytes, signature, key), the kind and
// tool assets of its intake, and whether the caller trusts its publisher.
struct InspectedModelPackage : SignedModelManifest {
  ValidatedIntake intake;
  bool publisher_trusted = false;

  const std::string& package_kind() const { return intake.kind; }
  // sha256_hex of the manifest bytes.
  std::string manifest_sha256() const;
};

// Reads an opened package file as a zip archive of at most kMaxModelPackageEntries entries; a
// refusal of the zip reader is "invalid ZIP64 bundle: " and its text.
Result<ModelArchive> read_model_archive(platform::UniqueFd file);

// Inspects the package file at path. It is opened without following a link and without blocking,
// then judged from the open descriptor: a link, folder, mount point or special file is "The model
// package is redirected or is not a regular file."; a path that cannot be looked at is "Could not
// inspect the model package: " and the system's text. An untrusted publisher is not refused; the
// result says so.
Result<InspectedModelPackage> inspect_model_package(const std::filesystem::path& path,
                                                    const TrustedPublisherSet& trusted);

// The inspection of an archive already opened: the control entries and signature, the manifest,
// the inventory, the intake, licence and text-encoder entries, and the publisher lookup.
Result<InspectedModelPackage> inspect_model_archive(const ModelArchive& archive, const TrustedPublisherSet& trusted);

}  // namespace qor::formats::model_bundle
