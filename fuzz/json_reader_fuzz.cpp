// The strict JSON reader on arbitrary bytes: it must refuse or accept without crashing, and what it
// accepts must re-encode to one stable byte form that reads back to the same value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"

namespace {

using namespace qor::json;

// The reader has to fit a JSON array of any length into shape's two unsigned slots.
struct Item {
  std::string name;
  std::array<std::uint64_t, 2> shape{};
  static const Record<Item>& json_record() {
    static const auto r = Record<Item>("Item").required("name", &Item::name).required("shape", &Item::shape);
    return r;
  }
};

// One read of this record meets narrow, signed and floating numbers, nested records, an optional
// and a raw Value.
struct Doc {
  std::uint32_t version = 0;
  double scale = 0;
  std::vector<Item> items;
  std::optional<bool> flag;
  std::int64_t offset = 0;
  Value extra;
  static const Record<Doc>& json_record() {
    // Built on the first call and reused for later inputs; unknown members are skipped here, while
    // Item keeps the default.
    static const auto r = Record<Doc>("Doc", {.unknown = UnknownMembers::skip})
                              .required("version", &Doc::version)
                              .required("scale", &Doc::scale)
                              .required("items", &Doc::items)
                              .optional("flag", &Doc::flag)
                              .optional("offset", &Doc::offset)
                              .optional("extra", &Doc::extra);
    return r;
  }
};

void check_round_trip(const Value& v) {
  std::string compact = to_compact(v);
  auto again = parse(compact);
  // Equal values are not enough: the second writing must also match the first byte for byte.
  if (!again || !(*again == v) || to_compact(*again) != compact) std::abort();
  auto pretty = parse(to_pretty(v, KeyOrder::sorted));
  // Both sides are written sorted because the pretty text has lost v's own member order:
  // {"b":1,"a":2} comes back with a first.
  if (!pretty || to_compact(*pretty, KeyOrder::sorted) != to_compact(v, KeyOrder::sorted)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = parse(text);
  if (v) {
    check_round_trip(*v);
    (void)Doc::json_record().read(*v);
    (void)Doc::json_record().read(*v, MemberOrder::stored);
  }
  // Here {"a":1,"a":2} can pass, keeping 2, and nesting beyond the small depth limit is within
  // reach of short inputs. The round trip reparses with default options, so the kept value must
  // satisfy those too.
  auto last = parse(text, {.max_depth = 8, .duplicates = DuplicateKeys::keep_last});
  if (last) check_round_trip(*last);

  (void)Doc::json_record().parse(text);
  return 0;
}
