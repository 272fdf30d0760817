#pragma once
// The whole-image check of the runtime volume and the catalog that ships inside the image: the
// image is hashed in full against its signed digest, and only then is the catalog file at the
// root of the mounted image trusted.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::broker {

inline constexpr std::string_view kImageCatalogName = "qor-system-runtime.catalog.json";
inline constexpr std::size_t kImageHashChunkBytes = 1024 * 1024;

// Hashes the open image from its first byte to its end, 1 MiB at a time through one buffer, and
// compares the digest: "Could not hash runtime VHDX: <system error>" or "Runtime VHDX hash does not
// match its signed manifest." otherwise.
Status check_image_digest(int image_fd, std::string_view image_sha256);

// The image-bound catalog in the mounted volume's folder: its document, nothing when the image
// carries none, or the failure text. It must be a regular file (no link) of 1 byte to 1 MiB whose
// JSON root is an object with "catalogComplete" true, "issues" an empty array and "runtimes" an
// array of exactly six elements.
Result<std::optional<json::Value>> read_image_catalog(const std::filesystem::path& volume_dir);

}  // namespace qor::broker
