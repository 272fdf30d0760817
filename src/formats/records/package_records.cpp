/*
 * Declares the keys, member pointers and unknown-key policy of the shared package records, then
 * generates each record's reader, sorted value form and declared-order writer from that one table.
 * The generated functions go through build_record, sorted_value and write_declared, which walk the
 * tuple that fields() returns. The tables have to stand before the macros that use them, because a
 * specialization must be declared before its first use. The two free functions at the end convert
 * whole lists through the same per-record code.
 */
#include "formats/records/package_records.hpp"

#include "formats/records/record_fields.hpp"

namespace qor::formats {
namespace records {

// Usable in a constant expression because the result initializes the static constexpr unknown
// member of the templated shapes. Only the three twin records choose by side; the LoRA-only
// records above them name refuse directly.
constexpr json::UnknownMembers unknown_policy(PackageSide side) {
  return side == PackageSide::model ? json::UnknownMembers::skip : json::UnknownMembers::refuse;
}

template <>
struct RecordShape<FactorTensor> {
  static constexpr std::string_view name = "FactorTensor";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  // No field here or in the tables below passes a Presence, so each one is required: its key must
  // be there when read, and it is written even when the string is empty or the number is zero. The
  // shape goes out as a JSON array of two unsigned numbers.
  static constexpr auto fields() {
    return std::tuple{field("path", &FactorTensor::path), field("shape", &FactorTensor::shape)};
  }
};

template <>
struct RecordShape<FactorRecord> {
  using T = FactorRecord;
  static constexpr std::string_view name = "FactorRecord";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  // The tuple order is the order of the pretty output, so moving a line changes the written text.
  // The value form is sorted instead: a, alpha, b, normalization, rank, runtimeDtype, sourceDtype,
  // target. A non-finite alpha becomes null in that form, and a and b are converted through
  // FactorTensor's own functions.
  static constexpr auto fields() {
    return std::tuple{field("target", &T::target),
                      field("rank", &T::rank),
                      field("alpha", &T::alpha),
                      field("sourceDtype", &T::source_dtype),
                      field("runtimeDtype", &T::runtime_dtype),
                      field("normalization", &T::normalization),
                      field("a", &T::a),
                      field("b", &T::b)};
  }
};

template <>
struct RecordShape<ScaleRange> {
  using T = ScaleRange;
  static constexpr std::string_view name = "ScaleRange";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  // The JSON key is "default", a C++ keyword, hence the different member name. Sorting puts
  // maximum before minimum, the reverse of the declared order.
  static constexpr auto fields() {
    return std::tuple{field("default", &T::default_scale), field("minimum", &T::minimum),
                      field("maximum", &T::maximum)};
  }
};

template <>
struct RecordShape<CompatibleModel> {
  using T = CompatibleModel;
  static constexpr std::string_view name = "CompatibleModel";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  static constexpr auto fields() {
    return std::tuple{field("id", &T::id), field("loraContractId", &T::lora_contract_id),
                      field("graphFingerprint", &T::graph_fingerprint)};
  }
};

template <>
struct RecordShape<SourceRecord> {
  using T = SourceRecord;
  static constexpr std::string_view name = "SourceRecord";
  static constexpr auto unknown = json::UnknownMembers::refuse;
  static constexpr auto fields() {
    return std::tuple{field("name", &T::name), field("url", &T::url), field("sha256", &T::sha256),
                      field("bytes", &T::bytes)};
  }
};

// One partial specialization serves both sides. The record name is the same for each, so the side
// shows only in the C++ type and in the unknown-key policy.
template <PackageSide S>
struct RecordShape<BasicRuntimeRequirement<S>> {
  using T = BasicRuntimeRequirement<S>;
  static constexpr std::string_view name = "RuntimeRequirement";
  static constexpr auto unknown = unknown_policy(S);
  static constexpr auto fields() { return std::tuple{field("id", &T::id), field("version", &T::version)}; }
};

template <PackageSide S>
struct RecordShape<BasicLicenseRecord<S>> {
  using T = BasicLicenseRecord<S>;
  static constexpr std::string_view name = "LicenseRecord";
  static constexpr auto unknown = unknown_policy(S);
  static constexpr auto fields() {
    return std::tuple{field("name", &T::name), field("sourceUrl", &T::source_url), field("file", &T::file)};
  }
};

template <PackageSide S>
struct RecordShape<BasicFileRecord<S>> {
  using T = BasicFileRecord<S>;
  static constexpr std::string_view name = "FileRecord";
  static constexpr auto unknown = unknown_policy(S);
  // Written as path, size, sha256, but the value form gives path, sha256, size, since "sh" sorts
  // before "si".
  static constexpr auto fields() {
    return std::tuple{field("path", &T::path), field("size", &T::size), field("sha256", &T::sha256)};
  }
};

}  // namespace records

// These expand outside the records namespace because they define members of types that belong to
// qor::formats. Each json_record() builds its table on the first call and keeps it in a
// function-local static, so later calls return the same object.
QOR_PACKAGE_RECORD(FactorTensor)
QOR_PACKAGE_RECORD(FactorRecord)
QOR_PACKAGE_RECORD(ScaleRange)
QOR_PACKAGE_RECORD(CompatibleModel)
QOR_PACKAGE_RECORD(SourceRecord)

// The twins are templates: one definition, instantiated for each side below.
#define QOR_PACKAGE_TWIN(Basic)                                                          \
  template <PackageSide S>                                                               \
  const json::Record<Basic<S>>& Basic<S>::json_record() {                                \
    static const auto record = records::build_record<Basic<S>>();                        \
    return record;                                                                       \
  }                                                                                      \
  template <PackageSide S>                                                               \
  json::Value Basic<S>::to_json_value() const {                                          \
    return records::sorted_value(*this);                                                 \
  }                                                                                      \
  template <PackageSide S>                                                               \
  void Basic<S>::write_json_pretty(json::Writer& w) const {                              \
    records::write_declared(w, *this);                                                   \
  }                                                                                      \
  template struct Basic<PackageSide::model>;                                             \
  template struct Basic<PackageSide::lora>;

QOR_PACKAGE_TWIN(BasicRuntimeRequirement)
QOR_PACKAGE_TWIN(BasicLicenseRecord)
QOR_PACKAGE_TWIN(BasicFileRecord)

#undef QOR_PACKAGE_TWIN

json::Value compatible_models_to_json(const std::vector<CompatibleModel>& models) {
  // An empty list gives an empty array, not null.
  return records::value_of(models);
}

// The sorted member order matches the key order that to_json_value() gives its objects.
Result<std::vector<FactorRecord>> factor_records_from_json(const json::Value& value) {
  return json::Codec<std::vector<FactorRecord>>::from_value(value, json::MemberOrder::sorted);
}

}  // namespace qor::formats
