/*
 * Reads, writes and checks the JSON index that lists a bundle's receipts. Reading decodes the
 * text, encodes the result again and demands identical bytes, then applies the rules on format,
 * count and order. Encoder and decoder must therefore change together: a member added to only one
 * of them makes valid indexes fail.
 */
#include "formats/baseline/baseline_index.hpp"

#include <set>
#include <tuple>

#include "core/json_record.hpp"
#include "core/json_writer.hpp"

namespace qor::json {

template <>
struct Codec<formats::BaselineReceiptIndex> {
  using T = formats::BaselineReceiptIndex;
  // Built once on first use and shared by both read paths, so parsing from text and from a value
  // accept the same members.
  static const Record<T>& record() {
    static const auto r = Record<T>("BaselineReceiptIndex")
                              .required("runtimeId", &T::runtime_id)
                              .required("runtimeVersion", &T::runtime_version)
                              .required("manifestSha256", &T::manifest_sha256);
    return r;
  }
  static Result<T> read(Reader& r) { return record().read(r); }
  static Result<T> from_value(const Value& v, MemberOrder order) { return record().read(v, order); }
};

}  // namespace qor::json

namespace qor::formats {
namespace {

const json::Record<BaselineIndex>& index_record() {
  static const auto r = json::Record<BaselineIndex>("BaselineIndex")
                            .required("format", &BaselineIndex::format)
                            .required("formatVersion", &BaselineIndex::format_version)
                            .required("receipts", &BaselineIndex::receipts);
  return r;
}

bool is_lower_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Member order and the absence of spaces are part of the format, since read_baseline_index
// compares this output byte for byte. It does not validate what it is given.
std::string encode_baseline_index(const BaselineIndex& index) {
  json::Writer w;
  w.begin_object().key("format").string(index.format).key("formatVersion").u64(index.format_version);
  w.key("receipts").begin_array();
  for (const auto& row : index.receipts)
    w.begin_object()
        .key("runtimeId").string(row.runtime_id)
        .key("runtimeVersion").string(row.runtime_version)
        .key("manifestSha256").string(row.manifest_sha256)
        .end_object();
  w.end_array().end_object();
  return std::move(w).take();
}

Status validate_baseline_index(const BaselineIndex& index) {
  if (index.format != "qorruntime-baseline" || index.format_version != 1)
    return fail("baseline format or version is unsupported");
  if (index.receipts.empty() || index.receipts.size() > kMaxBaselineReceipts)
    return fail("baseline receipt count must be between 1 and " + std::to_string(kMaxBaselineReceipts));
  std::set<std::string> seen;
  const BaselineReceiptIndex* previous = nullptr;
  // Compares id, then version, then digest as plain text, not as version numbers: "1.10" comes
  // before "1.9" because '1' is less than '9'.
  auto key = [](const BaselineReceiptIndex& r) { return std::tie(r.runtime_id, r.runtime_version, r.manifest_sha256); };
  for (const auto& row : index.receipts) {
    if (!is_lower_sha256(row.manifest_sha256)) return fail("baseline manifest identity is not lowercase SHA-256");
    // Strict order rules out equal rows but not one digest under two different ids, which need not
    // be neighbours; the set catches that case.
    if ((previous && !(key(*previous) < key(row))) || !seen.insert(row.manifest_sha256).second)
      return fail("baseline receipts are not strictly ordered and unique");
    previous = &row;
  }
  return {};
}

Result<BaselineIndex> read_baseline_index(std::string_view bytes) {
  auto decoded = index_record().parse(bytes);
  if (!decoded) return fail("invalid baseline index JSON: " + decoded.error().message);
  // Extra spaces, another member order or a different escape all decode to the same index but fail
  // here, so an index has just one accepted spelling.
  if (encode_baseline_index(*decoded) != bytes) return fail("baseline index is not canonical compact JSON");
  QOR_CHECK(validate_baseline_index(*decoded));
  return std::move(decoded).value();
}

}  // namespace qor::formats
