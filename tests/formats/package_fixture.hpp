/*
 * Builds packages in memory for the archive and extraction tests. Given paths and contents, it
 * derives a manifest with matching sizes and digests, signs it with a test key and keeps the
 * contents beside it. From that pair it lists ZIP entries, which a test may damage before they are
 * written out. Several such packages can also be combined into one baseline bundle that shares
 * equal content.
 */
#pragma once
// Runtime packages forged for tests: a signed manifest whose files are given here, and the zip
// entries that carry it.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <tuple>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/baseline/baseline_index.hpp"
#include "formats/baseline/baseline_names.hpp"
#include "formats/manifest_fixture.hpp"
#include "formats/runtime/package_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_forge.hpp"

namespace qor::test {

// The payload must have a content for each path in the manifest, because listing the entries looks
// them up with at(), which throws when a path is missing.
struct PackageFixture {
  SignedManifest signed_manifest;
  std::map<std::string, std::string> payload;  // path -> content

  // Pins the very key the manifest was signed with, so an undamaged package is accepted.
  std::vector<formats::TrustedPublisher> trusted() const { return {signed_manifest.trusted()}; }

  // Control files first, then the payload in manifest order; deflated when asked.
  std::vector<ForgeEntry> entries(std::uint16_t method = 0) const {
    std::vector<ForgeEntry> out;
    out.push_back({.name = std::string(formats::kManifestEntry), .data = signed_manifest.manifest_bytes});
    out.push_back({.name = std::string(formats::kSignatureEntry), .data = signed_manifest.signature_file});
    out.push_back({.name = std::string(formats::kPublisherKeyEntry), .data = signed_manifest.key_file});
    for (const auto& f : signed_manifest.manifest.files)
      out.push_back({.name = f.path, .data = payload.at(f.path), .method = method});
    return out;
  }
};

// files: path -> content; "payload/python/python.exe" must be among them (the entry point),
// and "payload/LICENSE.txt" (the licence text).
inline PackageFixture make_package(const std::map<std::string, std::string>& files, std::uint8_t key_fill = 7) {
  // Fields other than the file list and the installed size come from the golden manifest, so the
  // given files have to include what those fields refer to.
  auto m = golden_manifest();
  m.files.clear();
  m.installed_bytes = 0;
  std::vector<std::pair<std::string, std::string>> sorted(files.begin(), files.end());
  // Manifest order ignores case: payload/lib/data.bin comes before payload/LICENSE.txt, although
  // capitals sort first in the map.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return ascii_lowercase(a.first) < ascii_lowercase(b.first); });
  for (const auto& [path, content] : sorted) {
    m.files.push_back({path, content.size(), digest_to_hex(sha256_bytes(content)), true});
    // The total must follow the file list. For the small package it is 13 + 28 + 5000 = 5041
    // bytes.
    m.installed_bytes += content.size();
  }
  PackageFixture p;
  // Signing comes last, since a later change to the manifest would not be covered by the
  // signature.
  p.signed_manifest = sign_manifest(m, test_key(key_fill));
  p.payload = files;
  return p;
}

inline PackageFixture small_package() {
  return make_package({{"payload/LICENSE.txt", "licence text\n"},
                       {"payload/python/python.exe", "#!/bin/sh\nexec python3 \"$@\"\n"},
                       {"payload/lib/data.bin", std::string(5000, 'z')}});
}

// A baseline bundle of several packages' runtimes: the index, each runtime's receipts, and one
// deflated entry per distinct content object.
inline std::vector<ForgeEntry> baseline_bundle_entries(const std::vector<const PackageFixture*>& runtimes) {
  formats::BaselineIndex index{"qorruntime-baseline", 1, {}};
  std::vector<ForgeEntry> out;
  std::map<std::string, std::string> objects;
  for (const auto* p : runtimes) {
    const auto& s = p->signed_manifest;
    // A runtime is identified by the digest of its manifest bytes, and the names of its three
    // receipt files are derived from it.
    std::string id = digest_to_hex(sha256_bytes(s.manifest_bytes));
    index.receipts.push_back({s.manifest.runtime_id, s.manifest.runtime_version, id});
    auto paths = formats::baseline_receipt_paths(id);
    out.push_back({.name = paths[0], .data = s.manifest_bytes});
    out.push_back({.name = paths[1], .data = s.signature_file});
    out.push_back({.name = paths[2], .data = s.key_file});
    for (const auto& f : s.manifest.files) {
      // The key combines digest and executable flag, so files equal in both collapse into one
      // object, even across packages. Equal bytes with different flags are passed as different
      // inputs to the path.
      objects[formats::baseline_object_path(f.sha256, f.executable)] = p->payload.at(f.path);
    }
  }
  // Sorting by id, version and digest makes the index independent of the order in which the caller
  // lists the runtimes.
  std::sort(index.receipts.begin(), index.receipts.end(), [](const auto& a, const auto& b) {
    return std::tie(a.runtime_id, a.runtime_version, a.manifest_sha256) <
           std::tie(b.runtime_id, b.runtime_version, b.manifest_sha256);
  });
  // The index goes first in the bundle but can be encoded only now, when the receipts have been
  // gathered and sorted.
  out.insert(out.begin(), ForgeEntry{.name = std::string(formats::kBaselineIndexName),
                                     .data = formats::encode_baseline_index(index)});
  // The map yields the objects in ascending order of path, so their order does not depend on the
  // caller either.
  for (const auto& [name, data] : objects) out.push_back({.name = name, .data = data, .method = 8});
  return out;
}

}  // namespace qor::test
