// Inspecting model packages from arbitrary archive bytes: every check must end in a package or a
// message, never a crash (see signed_package_input.hpp for the input's two forms).
#include <cstddef>
#include <cstdint>

#include "core/ed25519.hpp"
#include "formats/model/model_package_check.hpp"
#include "signed_package_input.hpp"

namespace mb = qor::formats::model_bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::platform::UniqueFd fd = qor::fuzz::package_file(
      data, size, {mb::kPackageManifestEntry, mb::kPackageSignatureEntry, mb::kPackagePublisherKeyEntry});
  if (!fd) return 0;
  auto zip = qor::platform::ZipArchive::open(fd.get(), mb::kMaxModelPackageEntries);
  if (!zip) return 0;
  const mb::ModelArchive archive(std::move(fd), std::move(zip).value());
  auto inspected = mb::inspect_model_archive(archive, {});
  // A package passes only with its manifest signed by the key it carries.
  if (inspected && !qor::ed25519_verify(inspected->public_key, qor::as_bytes(inspected->manifest_bytes),
                                        inspected->signature)) {
    __builtin_trap();
  }
  return 0;
}
