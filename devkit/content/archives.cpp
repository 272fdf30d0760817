#include "content/archives.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "core/sha256.hpp"
#include "formats/baseline/baseline_bundle.hpp"
#include "formats/baseline/baseline_index.hpp"
#include "formats/baseline/baseline_names.hpp"
#include "formats/runtime/package_archive.hpp"
#include "platform/zip/zip_writer.hpp"

namespace qor::devkit {
namespace {

// Every entry carries the same time, so the archives do not depend on when they were made.
constexpr std::int64_t kEntryTime = 1577836800;  // 2020-01-01

platform::ZipEntryOptions entry_options(bool executable) {
  return {platform::ZipMethod::deflated, kEntryTime, executable ? 0755u : 0644u};
}

Status add(platform::ZipWriter& zip, std::string_view name, std::string_view data, bool executable = false) {
  if (auto added = zip.add_bytes(name, data, entry_options(executable)); !added) {
    return fail("could not add " + std::string(name) + ": " + added.error().message);
  }
  return {};
}

Result<platform::ZipWriter> create_archive(const std::filesystem::path& path) {
  auto zip = platform::ZipWriter::create_new(path);
  if (!zip) return fail("could not create " + path.string() + ": " + zip.error().message);
  return std::move(*zip);
}

Status finish(platform::ZipWriter& zip, const std::filesystem::path& path) {
  if (auto done = zip.finish(); !done) return fail("could not finish " + path.string() + ": " + done.error().message);
  return {};
}

}  // namespace

Result<SignedStandIn> sign_stand_in(StandInRuntime runtime, const Ed25519KeyPair& key) {
  QOR_TRY(formats::SignedControlFiles control, formats::sign_runtime_manifest(std::move(runtime.manifest), key));
  std::string sha = digest_to_hex(sha256_bytes(control.manifest_bytes));
  return SignedStandIn{std::move(control), std::move(runtime.files), std::move(sha)};
}

std::string package_file_name(const formats::RuntimeManifest& manifest) {
  return manifest.runtime_id + "-" + manifest.runtime_version + ".qorruntime";
}

Status write_runtime_package(const std::filesystem::path& path, const SignedStandIn& runtime) {
  QOR_TRY(platform::ZipWriter zip, create_archive(path));
  QOR_CHECK(add(zip, formats::kManifestEntry, runtime.control.manifest_bytes));
  QOR_CHECK(add(zip, formats::kSignatureEntry, runtime.control.signature_file));
  QOR_CHECK(add(zip, formats::kPublisherKeyEntry, runtime.control.key_file));
  for (const PayloadFile& file : runtime.files) QOR_CHECK(add(zip, file.path, file.content, file.executable));
  return finish(zip, path);
}

Status write_baseline_bundle(const std::filesystem::path& path, std::span<const SignedStandIn> runtimes) {
  formats::BaselineIndex index{"qorruntime-baseline", 1, {}};
  // Keyed by digest, then data before executable: the bundle's object order.
  std::map<std::pair<std::string, bool>, const PayloadFile*> objects;
  for (const SignedStandIn& runtime : runtimes) {
    const formats::RuntimeManifest& m = runtime.control.manifest;
    index.receipts.push_back({m.runtime_id, m.runtime_version, runtime.manifest_sha256});
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      objects.emplace(std::pair(m.files[i].sha256, m.files[i].executable), &runtime.files[i]);
    }
  }
  std::sort(index.receipts.begin(), index.receipts.end(), [](const auto& a, const auto& b) {
    return std::tie(a.runtime_id, a.runtime_version, a.manifest_sha256) <
           std::tie(b.runtime_id, b.runtime_version, b.manifest_sha256);
  });
  if (auto valid = formats::validate_baseline_index(index); !valid) return fail(valid.error().message);

  QOR_TRY(platform::ZipWriter zip, create_archive(path));
  QOR_CHECK(add(zip, formats::kBaselineIndexName, formats::encode_baseline_index(index)));
  for (const SignedStandIn& runtime : runtimes) {
    const auto names = formats::baseline_receipt_paths(runtime.manifest_sha256);
    QOR_CHECK(add(zip, names[0], runtime.control.manifest_bytes));
    QOR_CHECK(add(zip, names[1], runtime.control.signature_file));
    QOR_CHECK(add(zip, names[2], runtime.control.key_file));
  }
  for (const auto& [key, file] : objects) {
    QOR_CHECK(add(zip, formats::baseline_object_path(key.first, key.second), file->content, key.second));
  }
  return finish(zip, path);
}

}  // namespace qor::devkit
