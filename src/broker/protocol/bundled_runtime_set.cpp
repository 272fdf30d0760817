/*
 * Turns the bundled-runtime descriptor text into a checked list of packages, and compares such a
 * list with a runtime catalog. The record tables tie JSON keys to struct members, and
 * parse_bundled_runtime_set reads through them without judging the values.
 * load_bundled_runtime_set builds on that parse, checks the contract step by step and hands on the
 * packages alone. catalog_holds_bundled_set does no parsing: it takes the packages and a JSON
 * catalog from its caller.
 */
#include "broker/protocol/bundled_runtime_set.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "broker/protocol/file_name.hpp"
#include "core/hex.hpp"
#include "core/json_record.hpp"

namespace qor::json {

// The language requires an explicit specialization to be declared before anything would
// instantiate the primary template for the same type, so both stand ahead of the records.
template <> struct Codec<broker::BundledRuntimePackage> : RecordCodec<broker::BundledRuntimePackage> {};
template <> struct Codec<broker::BundledRuntimeSet> : RecordCodec<broker::BundledRuntimeSet> {};

template <>
const Record<broker::BundledRuntimePackage>& RecordCodec<broker::BundledRuntimePackage>::record() {
  using T = broker::BundledRuntimePackage;
  // Built on the first call and shared by later ones; the language makes the initialization of a
  // local static safe across threads.
  static const auto r = Record<T>("BundledRuntimePackage", kStrictObject)
                            .required("runtimeId", &T::runtime_id)
                            .required("runtimeVersion", &T::runtime_version)
                            .required("manifestSha256", &T::manifest_sha256);
  return r;
}

template <>
const Record<broker::BundledRuntimeSet>& RecordCodec<broker::BundledRuntimeSet>::record() {
  using T = broker::BundledRuntimeSet;
  static const auto r = Record<T>("BundledRuntimeSet", kStrictObject)
                            .required("format", &T::format)
                            .required("formatVersion", &T::format_version)
                            .required("file", &T::file)
                            .required("archiveSha256", &T::archive_sha256)
                            .required("packages", &T::packages);
  return r;
}

}  // namespace qor::json

namespace qor::broker {
namespace {

constexpr std::string_view kArchiveSuffix = ".qorbaseline";

bool is_safe_archive_name(std::string_view name) {
  // The suffix is compared by exact case: "x.qorbaseline" passes, "x.QORBASELINE" does not, and
  // "a/x.qorbaseline" already fails as more than one component.
  return is_single_component(name) && name.size() >= kArchiveSuffix.size() && name.ends_with(kArchiveSuffix);
}

// Compares as sets, so order does not matter but a repeated id collapses. This relies on the
// caller having checked the count: with six packages, one id given twice leaves five distinct ids
// and the comparison fails, while a seventh package repeating an id would go unnoticed here.
bool holds_required_ids(const std::vector<BundledRuntimePackage>& packages) {
  std::set<std::string_view> ids;
  for (const auto& p : packages) ids.insert(p.runtime_id);
  return ids == std::set<std::string_view>(kBundledRuntimeIds.begin(), kBundledRuntimeIds.end());
}

// An absent member (null), a value of another type and a plain false all count as not true.
bool is_true(const json::Value* v) { return v && v->if_bool() && *v->if_bool(); }

bool string_equals(const json::Value* v, std::string_view expected) {
  return v && v->if_string() && *v->if_string() == expected;
}

// Id, version and digest must agree within one entry; an entry with the right id but another
// version does not match.
bool entry_matches(const json::Value& entry, const BundledRuntimePackage& package) {
  return string_equals(entry.find("runtimeId"), package.runtime_id) &&
         string_equals(entry.find("runtimeVersion"), package.runtime_version) &&
         string_equals(entry.find("manifestSha256"), package.manifest_sha256) && is_true(entry.find("active")) &&
         is_true(entry.find("supported"));
}

}  // namespace

Result<BundledRuntimeSet> parse_bundled_runtime_set(std::string_view descriptor) {
  return json::Codec<BundledRuntimeSet>::record().parse(descriptor);
}

Result<std::vector<BundledRuntimePackage>> load_bundled_runtime_set(std::string_view descriptor) {
  auto set = parse_bundled_runtime_set(descriptor);
  if (!set) return fail(broker_json(set.error().message));
  // The count has to be settled here, before holds_required_ids, whose set comparison cannot see
  // duplicates. The archive digest is checked for its form only; no archive is read.
  if (set->format != kBundledRuntimeSetFormat || set->format_version != 1 || set->packages.size() != kBundledPackageCount ||
      !is_lower_hex(set->archive_sha256, 64)) {
    return fail(broker_failure("the broker's bundled-runtime contract is invalid"));
  }
  if (!is_safe_archive_name(set->file)) return fail(broker_failure("the broker's bundled baseline name is unsafe"));
  const bool complete = holds_required_ids(set->packages) &&
                        std::all_of(set->packages.begin(), set->packages.end(), [](const BundledRuntimePackage& p) {
                          return !p.runtime_version.empty() && is_lower_hex(p.manifest_sha256, 64);
                        });
  if (!complete) return fail(broker_failure("the broker's bundled runtime set is incomplete"));
  // The move is spelled out because packages is a member of a local, which a plain return would
  // copy.
  return std::move(set->packages);
}

bool catalog_holds_bundled_set(const std::vector<BundledRuntimePackage>& packages, const json::Value& catalog) {
  if (!is_true(catalog.find("catalogComplete"))) return false;
  const json::Value* issues = catalog.find("issues");
  // A missing "issues" member, or one that is not an array, fails just as a non-empty list does.
  if (!issues || !issues->if_array() || !issues->if_array()->empty()) return false;
  const json::Value* runtimes = catalog.find("runtimes");
  if (!runtimes || !runtimes->if_array()) return false;
  const json::Array& entries = *runtimes->if_array();
  // Each package needs some matching entry, in whatever position. An empty package list would pass
  // this step; one from load_bundled_runtime_set has six.
  return std::all_of(packages.begin(), packages.end(), [&](const BundledRuntimePackage& package) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const json::Value& entry) { return entry_matches(entry, package); });
  });
}

}  // namespace qor::broker
