// Inspecting LoRA packages from arbitrary archive bytes: every check must end in a package or a
// message, never a crash. A first byte of 0 or 1 (mod 3) takes the input's two forms of
// signed_package_input.hpp; 2 patches a valid package of the fixture (signed with the fixed key):
// the rest is pairs of a four-byte offset and a byte to put there, so that mutations reach the
// entry and payload checks without a seed file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ed25519.hpp"
#include "formats/lora/lora_package.hpp"
#include "formats/lora_package_fixture.hpp"
#include "formats/runtime/armored.hpp"
#include "fuzz_input.hpp"
#include "signed_package_input.hpp"

namespace fm = qor::formats;

namespace {

constexpr qor::fuzz::ControlNames kNames{fm::kLoraManifestEntry, fm::kLoraSignatureEntry, fm::kLoraPublisherKeyEntry};

const std::string& valid_package() {
  static const std::string bytes = [] {
    qor::test::LoraPackageFixture fixture;
    fixture.key.seed = qor::fuzz::kPackageSeed;
    fixture.key.public_key = qor::ed25519_public_key(fixture.key.seed).value();
    fixture.manifest.publisher_key_id = fm::publisher_key_id(fixture.key.public_key);
    return qor::test::forge_zip(fixture.entries());
  }();
  return bytes;
}

qor::platform::UniqueFd patched_package(const std::uint8_t* data, std::size_t size) {
  std::string bytes = valid_package();
  qor::fuzz::Input in{data, size};
  while (in.n >= 5) {
    const std::uint32_t at = in.u32();
    bytes[at % bytes.size()] = static_cast<char>(in.byte());
  }
  qor::platform::UniqueFd fd(memfd_create("package", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qor::platform::UniqueFd fd = data[0] % 3 == 2 ? patched_package(data + 1, size - 1)
                                                : qor::fuzz::package_file(data, size, kNames);
  if (!fd) return 0;
  auto archive = fm::open_lora_archive(std::move(fd));
  if (!archive) return 0;
  auto inspected = fm::inspect_lora_archive(*archive, {});
  // A package passes only with its manifest signed by the key it carries.
  if (inspected && !qor::ed25519_verify(inspected->publisher_key, qor::as_bytes(inspected->manifest_bytes),
                                        inspected->manifest_signature)) {
    __builtin_trap();
  }
  return 0;
}
