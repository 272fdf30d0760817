#pragma once
// The three receipt files of a deployment, qorruntime/manifest.json, manifest.sig and
// publisher.pub: the exact signed control files of the runtime's package, read within their byte
// bounds through one open descriptor.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/runtime/armored.hpp"
#include "platform/files/publish.hpp"
#include "store/storage.hpp"
#include "store/store_error.hpp"

namespace qor::store {

inline constexpr std::string_view kReceiptDir = "qorruntime";
inline constexpr std::string_view kManifestReceiptName = "manifest.json";
inline constexpr std::string_view kSignatureReceiptName = "manifest.sig";
inline constexpr std::string_view kPublisherKeyReceiptName = "publisher.pub";
inline constexpr std::size_t kManifestReceiptLimit = 4194304;
inline constexpr std::size_t kControlReceiptLimit = 256;

struct ReceiptBytes {
  std::string manifest;
  std::string signature;
  std::string publisher_key;
  bool operator==(const ReceiptBytes&) const = default;
};

// One receipt file of 1 to limit bytes: the link, reparse and sparse rules, the byte length,
// the read-only mark when required, the same again on the opened file, then at most limit bytes.
Result<std::string> read_receipt_file(const std::filesystem::path& path, std::size_t limit,
                                      std::string_view label, bool require_read_only);

// The deployment ("runtime deployment") and its qorruntime folder ("runtime receipt directory")
// held to the directory rule, then the three receipts within their limits.
Result<ReceiptBytes> read_installed_receipts(const std::filesystem::path& deployment, bool require_read_only);
// The same for a deployment already opened under the directory rule.
Result<ReceiptBytes> read_installed_receipts(const StorageDir& deployment, bool require_read_only);

// A read-only receipt of at most limit bytes whose content must be exactly expected: it is read
// with a bound of expected's length, so a longer file fails as exceeding its read bound and other
// bytes as "{label} does not match the signed runtime identity".
Status compare_receipt_file_at(int dir, std::string_view name, const std::filesystem::path& path,
                               std::string_view expected, std::string_view label, std::size_t limit);

// Writes qorruntime/manifest.json, manifest.sig and publisher.pub below dir with exactly the
// signed bytes, each created read-only. With Durability::deferred the caller flushes the file
// system before its commit point.
Status write_receipt_files(const StorageDir& dir, const formats::AuthenticatedManifest& runtime,
                           platform::Durability durability);

}  // namespace qor::store
