// Names in the registry's journal folder: any name gives a generation and a digest or a message,
// never a crash. A name that parses is exactly the name the registry gives that commit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/registry_journal.hpp"

namespace st = qor::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto parsed = st::parse_commit_file_name(name);
  if (!parsed) {
    if (parsed.error().message.empty()) __builtin_trap();
    return 0;
  }
  if (parsed->generation == 0 || st::commit_file_name(parsed->generation, parsed->digest) != name) __builtin_trap();
  return 0;
}
