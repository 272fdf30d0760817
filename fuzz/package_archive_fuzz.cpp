// Opening runtime packages and baseline bundles from arbitrary archive bytes: every check must
// end in a value or a message, never a crash. An odd first byte wraps the rest into a package
// whose entries carry the fuzzer's names and contents, so the entry rules are reached quickly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/baseline/baseline_bundle.hpp"
#include "formats/runtime/package_archive.hpp"
#include "support/zip_forge.hpp"

namespace {

std::string structured(std::string_view rest) {
  std::vector<qor::test::ForgeEntry> entries;
  // Each entry: name up to the first NUL, then a length byte and that many content bytes.
  while (!rest.empty() && entries.size() < 16) {
    auto nul = rest.find('\0');
    std::string name(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    std::size_t len = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
    if (!rest.empty()) rest.remove_prefix(1);
    std::string content(rest.substr(0, len));
    rest.remove_prefix(std::min(len, rest.size()));
    qor::test::ForgeEntry e{.name = name, .data = content};
    if (!name.empty() && (name[0] & 1)) e.method = 8;
    entries.push_back(std::move(e));
  }
  return qor::test::forge_zip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes = (data[0] & 1) ? structured(rest) : std::string(rest);
  int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return 0;
  }
  qor::platform::UniqueFd owned(fd);
  // Through the input checks of an opened file, with the larger of the two entry limits: each
  // reader then applies its own.
  auto archive = qor::formats::check_bundle_input(std::move(owned), qor::formats::kBaselineEntryLimit);
  if (!archive) return 0;
  (void)qor::formats::open_runtime_package(*archive, {});
  (void)qor::formats::open_baseline_bundle(*archive, {});
  return 0;
}
