// Registry snapshots: any bytes give a snapshot or a message, never a crash. What decodes is the
// one byte form of its content: it encodes back to the same bytes, its selections form a map, and
// that map builds the same snapshot again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/registry_snapshot.hpp"

namespace st = qor::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto snapshot = st::decode_registry_snapshot(bytes);
  if (!snapshot) {
    if (snapshot.error().message.empty()) __builtin_trap();
    return 0;
  }
  auto again = st::encode_registry_snapshot(*snapshot);
  if (!again || *again != bytes) __builtin_trap();
  auto selections = st::validate_registry_snapshot(*snapshot);
  if (!selections || selections->size() != snapshot->selections.size()) __builtin_trap();
  if (st::build_registry_snapshot(snapshot->generation, snapshot->target, *selections) != *snapshot) __builtin_trap();
  return 0;
}
