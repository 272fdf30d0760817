/*
 * Opens the folder, then the receipt relative to it, judges kind and size from the open
 * descriptor, and turns each failure into a fixed sentence or the system's text.
 */
#include "formats/model/model_receipt_file.hpp"

#include <cerrno>

#include "formats/model/model_manifest.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/files.hpp"

namespace qor::formats::model_bundle {
namespace {

constexpr const char* kNotManaged = "This model is not managed by an AI Model Package.";
constexpr const char* kUnsafe = "The installed package receipt is unsafe.";
constexpr const char* kTooLarge = "The installed package receipt exceeds its allowed size.";

}  // namespace

Result<std::string> read_model_install_receipt(const std::filesystem::path& folder) {
  auto dir = platform::open_dir(folder);
  // Whatever the reason the folder cannot be opened, the answer is the same as for a folder
  // without a receipt.
  if (!dir) return fail(kNotManaged);
  auto file = platform::open_at(dir->get(), kInstallReceiptName, platform::Access::read);
  if (!file) {
    const Error& e = file.error();
    // ENXIO: a socket, which cannot be opened at all.
    if (platform::unsafe(e) || e.code == ENXIO) return fail(kUnsafe);
    if (e.not_found() || e.code == ENOTDIR) return fail(kNotManaged);
    return fail("Could not read the installed package receipt: " + e.message);
  }
  if (!file->info.is_regular() || file->info.redirected()) return fail(kUnsafe);
  if (file->info.size > kMaxInstallReceiptBytes) return fail(kTooLarge);
  // One byte more than the limit is requested: a result of 8388609 bytes proves the file is too
  // large, while a read capped at the limit would look complete.
  auto bytes = platform::read_up_to(file->fd.get(), kMaxInstallReceiptBytes + 1);
  if (!bytes) return fail("Could not read the installed package receipt: " + bytes.error().message);
  // The file may have grown since it was described.
  if (bytes->size() > kMaxInstallReceiptBytes) return fail(kTooLarge);
  return std::move(bytes).value();
}

}  // namespace qor::formats::model_bundle
