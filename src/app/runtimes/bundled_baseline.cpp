/*
 * Runs the baseline installation from the client's side and turns the broker's answer into a
 * launch catalog. install_bundled_baseline first resolves the manager, checks the descriptor and
 * measures the volume image, so a local defect ends the step before any request is sent. It then
 * registers an operation, runs the request on the calling thread and closes the operation again.
 * The packages that passed check_bundled_runtime_set are the ones verify_baseline_catalog later
 * looks for in the answer's inventory. A progress line is written only once its phase has
 * succeeded, so a failed run never prints result=pass.
 */
#include "app/runtimes/bundled_baseline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>

#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/manager_location.hpp"
#include "broker/protocol/file_name.hpp"
#include "broker/protocol/runtime_volume_release.hpp"
#include "core/hex.hpp"
#include "platform/layout.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBaselineSuffix = ".qorbaseline";
constexpr std::string_view kIdentityInvalid = "The runtime manifest identity is invalid.";
constexpr std::string_view kCatalogNotVerified = "The bundled runtime catalog did not verify after installation.";

std::string ms_since(Clock::time_point then) { return std::to_string(whole_ms_since(then)); }

bool is_safe_baseline_name(std::string_view name) {
  // The limit of 180 bytes includes the 12 of the suffix, leaving at most 168 in front of it. The
  // suffix comparison is case-sensitive.
  return broker::is_single_component(name) && name.size() <= kMaxBaselineNameBytes && name.ends_with(kBaselineSuffix);
}

// A missing member and one of another type, such as the text "true", both count as not true.
bool is_true(const json::Value* value) { return value && value->if_bool() && *value->if_bool(); }

bool text_equals(const json::Value* value, std::string_view expected) {
  return value && value->if_string() && *value->if_string() == expected;
}

bool holds_package(const json::Array& runtimes, const broker::BundledRuntimePackage& package) {
  // One and the same entry must meet every condition; an active entry with another version or
  // digest does not make up for it.
  return std::any_of(runtimes.begin(), runtimes.end(), [&](const json::Value& entry) {
    return entry.is_object() && text_equals(entry.find("runtimeId"), package.runtime_id) &&
           text_equals(entry.find("runtimeVersion"), package.runtime_version) &&
           text_equals(entry.find("manifestSha256"), package.manifest_sha256) && is_true(entry.find("supported")) &&
           is_true(entry.find("active"));
  });
}

// The size of the volume image, following links.
Result<std::uint64_t> runtime_volume_size(const fs::path& image) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return fail("The required system runtime volume is missing.");
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  // Both bounds are inclusive. A negative st_size turns into a huge unsigned number above, so the
  // signed value is tested as well.
  if (st.st_size < 0 || bytes < kMinRuntimeVolumeBytes || bytes > kMaxRuntimeVolumeBytes) {
    return fail("The system runtime volume has an invalid size.");
  }
  return bytes;
}

// Each line is flushed, so a reader sees it before the next blocking step begins.
void write_line(std::ostream& out, const std::string& line) { out << "[runtime-bootstrap] " << line << "\n" << std::flush; }

}  // namespace

Status check_bundled_runtime_set(const broker::BundledRuntimeSet& set) {
  if (set.format != broker::kBundledRuntimeSetFormat || set.format_version != 1 ||
      set.packages.size() != broker::kBundledPackageCount) {
    return fail("The bundled runtime manifest has an unsupported contract.");
  }
  if (!is_safe_baseline_name(set.file)) return fail("The bundled runtime manifest contains an unsafe baseline name.");
  if (!is_lower_hex(set.archive_sha256, 64)) return fail(std::string(kIdentityInvalid));
  // The views point into the strings of set.packages, which outlive this local set.
  std::set<std::string_view> seen;
  for (const broker::BundledRuntimePackage& package : set.packages) {
    if (!is_lower_hex(package.manifest_sha256, 64)) return fail(std::string(kIdentityInvalid));
    if (!runtime_allowlist_entry(package.runtime_id, package.runtime_version)) {
      return fail("The bundled runtime manifest contains an unapproved identity.");
    }
    // Duplicates are judged by runtime id alone, so two versions of one runtime are refused even
    // if both are on the allowlist.
    if (!seen.insert(package.runtime_id).second) return fail("The bundled runtime manifest contains a duplicate package.");
  }
  // Comparing sets makes the order of the packages irrelevant. It also catches an allowlisted id
  // standing in for a required one, which the count check lets through.
  if (seen != std::set<std::string_view>(broker::kBundledRuntimeIds.begin(), broker::kBundledRuntimeIds.end())) {
    return fail("The bundled runtime manifest is missing a required package.");
  }
  return {};
}

Result<std::string_view> baseline_verification_mode(const json::Value& result) {
  const json::Value* fast_path = result.find("fastPath");
  const std::string* text = fast_path ? fast_path->if_string() : nullptr;
  // An answer without a textual fastPath is treated like "verifiedPublication"; only a text that
  // matches none of the known words is an error. The returned views refer to literals, so they
  // stay valid after result is gone.
  if (!text || *text == "verifiedPublication") return std::string_view("full-integrity-repair");
  if (*text == "verifiedCheckpoint") return std::string_view("fast-verified");
  if (*text == "verifiedImageCatalog") return std::string_view("verified-image-catalog");
  if (*text == "verifiedRuntimeVolume") return std::string_view("verified-runtime-volume");
  return fail("The Runtime Broker returned an unknown baseline verification mode.");
}

Status verify_baseline_catalog(const json::Value& inventory, const std::vector<broker::BundledRuntimePackage>& packages) {
  const json::Value* issues = inventory.find("issues");
  // The issues array must be present and empty: leaving it out is a failure, not a sign that there
  // are none.
  if (!is_true(inventory.find("catalogComplete")) || !issues || !issues->if_array() || !issues->if_array()->empty()) {
    return fail(std::string(kCatalogNotVerified));
  }
  const json::Value* runtimes = inventory.find("runtimes");
  if (!runtimes || !runtimes->if_array()) return fail("The bundled runtime catalog is missing its deployments.");
  // The search runs from the packages to the inventory, so further runtimes in the inventory are
  // accepted. The first package not found, in descriptor order, is the one named in the error.
  for (const broker::BundledRuntimePackage& package : packages) {
    if (!holds_package(*runtimes->if_array(), package)) {
      return fail("The bundled runtime " + package.runtime_id + " was not activated.");
    }
  }
  return {};
}

Result<engine::RuntimeLaunchCatalog> install_bundled_baseline(const fs::path& app_dir, BaselineContext& context) {
  // call_start feeds total_ms in every line, while each phase has its own start for elapsed_ms:
  // after 40 ms of preparation, a broker phase of 2000 ms shows elapsed_ms=2000 and a total_ms of
  // at least 2040.
  const Clock::time_point call_start = Clock::now();
  const Clock::time_point prepare_start = Clock::now();
  QOR_CHECK(context.manager.resolve_runtime_manager_path(platform::resource_dir_beside(app_dir)));
  auto set = broker::parse_bundled_runtime_set(context.descriptor);
  if (!set) return fail("The bundled runtime manifest is invalid: " + set.error().message);
  QOR_CHECK(check_bundled_runtime_set(*set));
  const std::string items = std::to_string(set->packages.size());
  write_line(context.out, "state=working phase=prepare percent=2 elapsed_ms=" + ms_since(prepare_start) +
                              " total_ms=" + ms_since(call_start) + " items_total=" + items);

  QOR_TRY(fs::path image, broker::bundled_runtime_image_path(context.volume_release, context.runtime_volumes_dir));
  QOR_TRY(std::uint64_t volume_bytes, runtime_volume_size(image));

  const Clock::time_point broker_start = Clock::now();
  json::Object action;
  // The request carries nothing but its type. What the broker installed is tied to the descriptor
  // only by the comparison with set->packages further down.
  action.push_back("type", "installBundledBaseline");
  const json::Value request(std::move(action));
  RuntimeOperations& operations = context.broker.operations();
  // The number comes from the counter shared with the broker client's requests, so ids such as
  // "bootstrap-baseline-7" differ within the process but need not be consecutive.
  const std::string operation_id = "bootstrap-baseline-" + std::to_string(context.broker.counter().next());
  QOR_TRY(std::shared_ptr<RuntimeOperation> record,
          operations.begin_runtime_operation(operation_id, "installBundledBaseline", true));
  // The result is kept unopened until the operation is finished; returning on its error first
  // would leave the operation registered.
  Result<json::Value> answered = context.broker.execute_runtime_request(*record, request);
  operations.finish_runtime_operation(operation_id);
  QOR_TRY(json::Value result, std::move(answered));

  QOR_TRY(std::string_view mode, baseline_verification_mode(result));
  write_line(context.out, "state=working phase=verify-runtime-volume percent=94 elapsed_ms=" +
                              ms_since(broker_start) + " total_ms=" + ms_since(call_start) +
                              " items_total=" + items + " volume_bytes=" + std::to_string(volume_bytes) +
                              " mode=" + std::string(mode));
  // inventory points into result, so result must stay alive and unchanged until the catalog has
  // been parsed.
  const json::Value* inventory = result.find("inventory");
  if (!inventory) return fail("The runtime manager did not return the verified baseline inventory.");

  const Clock::time_point commit_start = Clock::now();
  // The inventory is verified before it is parsed, so no launch catalog is built from one that is
  // incomplete or lacks a bundled runtime.
  QOR_CHECK(verify_baseline_catalog(*inventory, set->packages));
  QOR_TRY(engine::RuntimeLaunchCatalog catalog, parse_launch_catalog(*inventory, context.roots));
  write_line(context.out, "state=working phase=commit-selection percent=99 elapsed_ms=" +
                              ms_since(commit_start) + " total_ms=" + ms_since(call_start) +
                              " items_total=" + items + " result=pass");
  return catalog;
}

}  // namespace qor::app::runtimes
