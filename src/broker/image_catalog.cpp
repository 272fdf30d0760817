/*
 * Hashes an open image against a given digest, and reads the catalog file from a mounted volume's
 * folder. The two functions share no state and neither calls the other, so the caller has to keep
 * the order: digest first, catalog after. A missing catalog is an empty optional, not a failure.
 */
#include "broker/image_catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/json_reader.hpp"
#include "core/sha256.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::broker {
namespace {

constexpr std::uint64_t kMaxCatalogBytes = 1024 * 1024;
constexpr std::size_t kCatalogRuntimes = 6;

// Each pointer is tested before it is followed, so a missing member or one of the wrong type gives
// false. Other members are ignored.
bool holds_contract(const json::Value& catalog) {
  if (!catalog.if_object()) return false;
  const json::Value* complete = catalog.find("catalogComplete");
  const json::Value* issues = catalog.find("issues");
  const json::Value* runtimes = catalog.find("runtimes");
  return complete && complete->if_bool() && *complete->if_bool() && issues && issues->if_array() &&
         issues->if_array()->empty() && runtimes && runtimes->if_array() &&
         runtimes->if_array()->size() == kCatalogRuntimes;
}

}  // namespace

Status check_image_digest(int image_fd, std::string_view image_sha256) {
  const auto failed = [](const std::string& text) { return Error("Could not hash runtime VHDX: " + text); };
  // The attach program shared this descriptor: start over from the first byte.
  if (::lseek(image_fd, 0, SEEK_SET) != 0) return fail(failed(platform::last_os_error().message));
  (void)::posix_fadvise(image_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> buffer(kImageHashChunkBytes);
  auto digest = sha256_fd(image_fd, buffer);
  if (!digest) return fail(failed(digest.error().message));
  // This compares text, so image_sha256 must be in the same letter case that hex() produces.
  if (digest->hex() != image_sha256) return fail("Runtime VHDX hash does not match its signed manifest.");
  return {};
}

Result<std::optional<json::Value>> read_image_catalog(const std::filesystem::path& volume_dir) {
  constexpr const char* kUnsafe = "The image-bound runtime catalog is unsafe or invalid.";
  auto dir = platform::open_dir(volume_dir);
  if (!dir) {
    if (dir.error().not_found() || dir.error().code == ENOTDIR) return std::optional<json::Value>();
    return fail("Could not inspect image-bound runtime catalog: " + dir.error().message);
  }
  // Opened relative to the held folder descriptor, so a change to the path after open_dir cannot
  // lead to another folder.
  auto file = platform::open_at(dir->get(), kImageCatalogName);
  if (!file) {
    const Error& e = file.error();
    if (e.not_found() || e.code == ENOTDIR) return std::optional<json::Value>();
    if (platform::unsafe(e)) return fail(kUnsafe);
    return fail("Could not inspect image-bound runtime catalog: " + e.message);
  }
  const platform::FileInfo& info = file->info;
  if (!info.is_regular() || info.redirected() || info.size == 0 || info.size > kMaxCatalogBytes) return fail(kUnsafe);
  // One byte more than the limit is requested, so a file that grew after its size was checked
  // shows up as 1048577 bytes and is refused below, not silently cut.
  auto text = platform::read_up_to(file->fd.get(), kMaxCatalogBytes + 1);
  if (!text) return fail("Could not read image-bound runtime catalog: " + text.error().message);
  if (text->empty() || text->size() > kMaxCatalogBytes) return fail(kUnsafe);
  auto catalog = json::parse(*text);
  if (!catalog) return fail("Image-bound runtime catalog is invalid: " + catalog.error().message);
  if (!holds_contract(*catalog)) return fail("The image-bound runtime catalog does not satisfy its contract.");
  return std::optional<json::Value>(std::move(*catalog));
}

}  // namespace qor::broker
