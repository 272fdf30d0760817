#pragma once
// An installed LoRA folder as the install leaves it, built from a package fixture or from a
// package file: its payload without "payload/", the install receipt (schema 2 with the package's
// file name, or schema 1 without one) and an acceptance of its manifest; and packages that differ
// from each other in every byte that a tree picture sees.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "formats/lora/lora_acceptance.hpp"
#include "formats/lora/lora_archive.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora/lora_receipt.hpp"
#include "formats/lora_package_fixture.hpp"

namespace qor::test {

inline constexpr std::uint64_t kLoraAcceptedAt = 1767225600;

// A package of its own (a new publisher key, a manifest digest and payload bytes of its own):
// named lora_id and display_name, its licence and factor bytes from seed.
inline LoraPackageFixture lora_variant(std::string_view lora_id, std::string_view display_name, char seed) {
  LoraPackageFixture package;
  package.manifest.lora_id = std::string(lora_id);
  package.manifest.display_name = std::string(display_name);
  package.manifest.files.clear();
  package.manifest.installed_bytes = 0;
  package.files.clear();
  package.put(std::string(kLoraLicensePath), std::string(kLoraLicenseText) + std::string(display_name));
  package.put(std::string(kLoraTensorA), tensor_bytes(seed));
  package.put(std::string(kLoraTensorB), tensor_bytes(static_cast<char>(seed + 1)));
  return package;
}

inline formats::InspectedLoraPackage inspected_lora_package(const LoraPackageFixture& package) {
  formats::InspectedLoraPackage out;
  out.manifest = package.manifest;
  out.manifest_bytes = package.manifest_bytes();
  const std::string signature = package.signature(out.manifest_bytes);
  std::copy(signature.begin(), signature.end(), out.manifest_signature.begin());
  out.publisher_key = package.key.public_key;
  out.publisher_trusted = true;
  return out;
}

// The receipt of the package installed from a file of that name; none gives a schema-1 receipt.
inline formats::lora_bundle::InstallReceipt installed_lora_receipt(const LoraPackageFixture& package,
                                                                   const std::optional<std::string>& file_name) {
  formats::lora_bundle::InstallReceipt receipt =
      formats::make_lora_install_receipt(inspected_lora_package(package), file_name.value_or("x.qorlora"));
  if (!file_name) {
    receipt.schema_version = 1;
    receipt.package_file_name.reset();
  }
  return receipt;
}

inline void write_installed_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_installed_lora(const std::filesystem::path& directory, const LoraPackageFixture& package,
                                 const std::optional<std::string>& file_name) {
  std::filesystem::create_directories(directory);
  for (const auto& [path, content] : package.files) write_installed_file(directory / path.substr(8), content);
  write_installed_file(directory / formats::kLoraInstallReceiptName,
                       formats::lora_bundle::encode_lora_install_receipt(installed_lora_receipt(package, file_name)));
  write_installed_file(directory / ".qorlora-license-acceptance.json",
                       formats::lora_license_acceptance_text(package.manifest, kLoraAcceptedAt));
}

// The folder an install of the package file leaves, as installed under file_name: the package is
// inspected (any publisher), then its payload entries, the receipt and the acceptance written.
// The package's manifestSha256, or the first failure.
inline Result<std::string> write_installed_lora_from_package(const std::filesystem::path& directory,
                                                              const std::filesystem::path& package,
                                                              const std::string& file_name) {
  QOR_TRY(formats::InspectedLoraPackage inspected, formats::inspect_lora_package(package, {}));
  QOR_TRY(formats::NamedArchive archive,
          formats::open_lora_archive(platform::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC))));
  std::filesystem::create_directories(directory);
  for (const auto& file : inspected.manifest.files) {
    QOR_TRY(std::string bytes, formats::read_lora_archive_entry(archive, file.path, file.size));
    write_installed_file(directory / file.path.substr(8), bytes);
  }
  write_installed_file(directory / formats::kLoraInstallReceiptName,
                       formats::lora_bundle::encode_lora_install_receipt(
                           formats::make_lora_install_receipt(inspected, file_name)));
  write_installed_file(directory / ".qorlora-license-acceptance.json",
                       formats::lora_license_acceptance_text(inspected.manifest, kLoraAcceptedAt));
  return formats::lora_sha256_hex(inspected);
}

}  // namespace qor::test
