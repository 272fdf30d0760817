/*
 * Turns the broker's list of runtimes into the catalog used to launch the engine, refusing the
 * whole list as soon as one active runtime fails a rule. Each active runtime must match the
 * built-in allowlist, lie in a managed root and have a usable entry point file; its capabilities
 * are then mapped to that file. The identities of the active runtimes are sorted and hashed into
 * fingerprints, one for the full selection and one for the scheduler runtimes. BrokerLaunchCatalog
 * obtains the list through a short broker operation and hands it to parse_launch_catalog.
 */
#include "app/runtimes/launch_catalog.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "app/runtimes/broker_client.hpp"
#include "app/runtimes/manager_location.hpp"
#include "core/json_writer.hpp"
#include "core/path_text.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files/file_info.hpp"

namespace qor::app::runtimes {
namespace {

namespace fs = std::filesystem;

// One row covers a run of last digits with both ends included: '0' to '4' accepts 1.0.0 through
// 1.0.4, and equal ends accept a single version.
struct AllowlistRow {
  std::string_view runtime_id;
  char lowest;   // accepted versions "1.0.<lowest>" to "1.0.<highest>"
  char highest;
  AllowlistedEntryPoint entry_point;
};

constexpr AllowlistRow kAllowlist[] = {
    {"qor-service-windows-arm64", '0', '0', {"service-python", "native", "payload/python/python.exe", "service"}},
    {"qor-qnn247-windows-arm64", '0', '0', {"qnn247-python", "native", "payload/python/python.exe", "qnn247"}},
    {"qor-qnn248-windows-arm64", '1', '1', {"qnn248-python", "native", "payload/python/python.exe", "qnn248"}},
    {"qor-qnn249-windows-arm64", '0', '4', {"qnn249-python", "native", "payload/python/python.exe", "qnn249"}},
    {"qor-torch-media-windows-arm64", '0', '5',
     {"torch-media-python", "native", "payload/python/python.exe", "torch-media"}},
    {"qor-caption-llm-windows-arm64", '0', '1',
     {"caption-cli", "native", "payload/bin/llama-mtmd-cli.exe", "caption-llm"}},
    {"qor-mediafoundation-windows-arm64", '0', '0',
     {"video-encoder", "native", "payload/bin/qor-video-encoder.exe", "video-codec"}},
};

// Keys have the same "id@version" form that read_active_runtime builds, and are compared as whole
// text, so a new capability version needs an entry of its own here.
constexpr std::string_view kSchedulerCapabilities[] = {"qor-sdxl-snapdragon@1", "qor-sdxl-snapdragon@2",
                                                       "qor-hidream-snapdragon@1"};

constexpr std::string_view kInvalidDeployment = "The runtime launch catalog contains an invalid deployment.";
constexpr std::string_view kEntryPointMismatch = "An active runtime entry point does not match the app allowlist.";

// Compares whole components, not characters: with root "/d/runtimes", the path "/d/runtimes/a/b"
// passes, while "/d/runtimes2/a/b" differs at the second component.
bool lies_below(const std::vector<std::string_view>& parts, const fs::path& root) {
  // Kept in a named string because root_parts holds views into it.
  const std::string root_text = root.string();
  if (root_text.empty() || root_text.front() != '/') return false;
  const std::vector<std::string_view> root_parts = path_components(root_text);
  // Two components are required below the root: for "/d/runtimes" (2 parts), "/d/runtimes/a" has 3
  // and fails, "/d/runtimes/a/b" has 4 and passes. This also guarantees that the comparison below
  // does not run past the end of parts.
  if (parts.size() < root_parts.size() + 2) return false;
  if (!std::equal(root_parts.begin(), root_parts.end(), parts.begin())) return false;
  // The test is on text, with nothing resolved on disk, so a ".." after the root has to be refused
  // outright; "/d/runtimes/a/../../x" would otherwise match the root and still lead out of it.
  return std::none_of(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end(),
                      [](std::string_view part) { return part == ".."; });
}

// A missing member or one of another type counts as false, so the text "true" does not pass.
bool is_true(const json::Object& object, std::string_view member) {
  const json::Value* value = object.find(member);
  return value && value->if_bool() && *value->if_bool();
}

// SHA-256 of the compact document {"active": [entries], "registryGeneration": n|null} (without
// the generation member for the scheduler document).
std::string document_digest(const std::vector<std::string>& entries, const std::optional<std::uint64_t>* generation) {
  // The digest depends on the order of entries, so callers sort them first.
  json::Writer w;
  w.begin_object();
  w.key("active").begin_array();
  for (const std::string& entry : entries) w.string(entry);
  w.end_array();
  // Three cases: a null pointer leaves the member out, a pointer to an empty optional writes null,
  // and a pointer to a number writes that number.
  if (generation) {
    w.key("registryGeneration");
    if (*generation) {
      w.u64(**generation);
    } else {
      w.null();
    }
  }
  w.end_object();
  return digest_to_hex(sha256_bytes(w.text()));
}

// What one active runtime adds to the catalog.
struct ActiveRuntime {
  std::string fingerprint_entry;
  bool scheduler = false;
};

Status read_entry_point(const json::Object& runtime, const AllowlistedEntryPoint& allowed) {
  const json::Value* list = runtime.find("entryPoints");
  const json::Array* entry_points = list ? list->if_array() : nullptr;
  if (!entry_points) return fail("An active runtime is missing its signed entry point.");
  if (entry_points->size() != 1) return fail("An active runtime must expose exactly one signed entry point.");
  const json::Object* entry = entry_points->front().if_object();
  if (!entry) return fail("An active runtime contains an invalid entry point.");
  // Together with the loop below, which requires each of the four names, this count keeps out
  // additional members.
  if (entry->size() != 4) return fail(std::string(kEntryPointMismatch));
  // Each member is paired with its length limit and the text it must equal. Breaking the limit is
  // reported as an invalid member, a differing text as an allowlist mismatch.
  const std::pair<std::string_view, std::pair<std::size_t, std::string_view>> members[] = {
      {"id", {128, allowed.id}},
      {"kind", {32, allowed.kind}},
      {"path", {512, allowed.path}},
      {"environment", {128, allowed.environment}},
  };
  for (const auto& [name, rule] : members) {
    QOR_TRY(std::string text, required_catalog_string(*entry, name, rule.first));
    if (text != rule.second) return fail(std::string(kEntryPointMismatch));
  }
  return {};
}

// The deployment path with each "/"-separated piece of the allowlisted relative path appended.
fs::path entry_point_file(std::string_view deployment_path, std::string_view relative) {
  fs::path file(deployment_path);
  for (std::string_view piece : path_components(relative)) file /= std::string(piece);
  return file;
}

// Checks run from identity to location to file, so the disk is touched only for an allowlisted
// runtime whose deployment lies in a managed root. Capabilities go straight into providers as they
// are read; after a failure the map may be partly filled, and parse_launch_catalog drops it with
// the rest of the catalog.
Result<ActiveRuntime> read_active_runtime(const json::Object& runtime, const RuntimeRoots& roots,
                                          std::map<std::string, fs::path>& providers) {
  if (!is_true(runtime, "supported")) return fail("An active runtime is no longer supported by this app.");
  QOR_TRY(std::string runtime_id, required_catalog_string(runtime, "runtimeId", 128));
  QOR_TRY(std::string runtime_version, required_catalog_string(runtime, "runtimeVersion", 64));
  auto allowed = runtime_allowlist_entry(runtime_id, runtime_version);
  if (!allowed) return fail("An active runtime identity is not allowlisted by this app.");
  QOR_TRY(std::string manifest, required_catalog_string(runtime, "manifestSha256", 64));
  QOR_CHECK(check_manifest_identity(manifest));
  QOR_TRY(std::string deployment, required_catalog_string(runtime, "deploymentPath", 2048));
  if (!deployment_in_store(deployment, roots)) {
    return fail("The runtime manager returned a deployment outside its store.");
  }
  QOR_CHECK(read_entry_point(runtime, *allowed));
  // Built from the allowlist's relative path, which read_entry_point has just shown to equal the
  // one the manager listed.
  fs::path entry_point = entry_point_file(deployment, allowed->path);
  QOR_CHECK(check_entry_point_file(entry_point));

  const json::Value* provides_value = runtime.find("provides");
  const json::Array* provides = provides_value ? provides_value->if_array() : nullptr;
  if (!provides) return fail("An active runtime is missing its provided capabilities.");
  if (provides->empty() || provides->size() > kMaxRuntimeCapabilities) {
    return fail("An active runtime has an invalid capability count.");
  }
  ActiveRuntime active{runtime_id + "@" + runtime_version + ":" + manifest};
  for (const json::Value& element : *provides) {
    const json::Object* capability = element.if_object();
    if (!capability) return fail("An active runtime contains an invalid capability.");
    // Exactly two members with both names present leaves no room for a third.
    if (capability->size() != 2 || !capability->contains("id") || !capability->contains("version")) {
      return fail("An active runtime capability contains unexpected fields.");
    }
    QOR_TRY(std::string id, required_catalog_string(*capability, "id", 128));
    QOR_TRY(std::string version, required_catalog_string(*capability, "version", 64));
    std::string key = id + "@" + version;
    if (is_scheduler_capability(key)) active.scheduler = true;
    // emplace refuses a key that is already there, so the selection fails whether two runtimes
    // offer the same capability or one runtime lists it twice.
    if (!providers.emplace(key, entry_point).second) {
      return fail("The active runtime selection has more than one provider for " + key + ".");
    }
  }
  return active;
}

}  // namespace

RuntimeRoots runtime_roots(const platform::Layout& layout) {
  return {layout.runtimes_dir, layout.runtime_volume_mount / "runtimes"};
}

std::optional<AllowlistedEntryPoint> runtime_allowlist_entry(std::string_view runtime_id,
                                                             std::string_view runtime_version) {
  // Only a single last digit is possible: "1.0.10" has six characters and is refused before any
  // row is read.
  if (runtime_version.size() != 5 || runtime_version.substr(0, 4) != "1.0.") return std::nullopt;
  const char digit = runtime_version[4];
  for (const AllowlistRow& row : kAllowlist) {
    // The digit is compared as a character, so anything outside '0' to '9' falls outside the rows'
    // ranges too. The returned views point at string literals and stay valid for the life of the
    // program.
    if (row.runtime_id == runtime_id && digit >= row.lowest && digit <= row.highest) return row.entry_point;
  }
  return std::nullopt;
}

Result<std::string> required_catalog_string(const json::Object& object, std::string_view member, std::size_t limit) {
  const json::Value* value = object.find(member);
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text || text->empty() || text->size() > limit || text->find('\0') != std::string::npos) {
    return fail("The runtime launch " + std::string(member) + " is invalid.");
  }
  return *text;
}

Status check_manifest_identity(std::string_view text) {
  const bool ok = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) return fail("The runtime manifest identity is invalid.");
  return {};
}

Status check_entry_point_file(const fs::path& path) {
  // A failed stat for whatever reason is reported as a missing entry point.
  auto info = platform::stat_path(path);
  if (!info) return fail("An active runtime entry point is missing.");
  if (!info->is_regular() || info->redirected() || info->size == 0 || info->size > kMaxEntryPointBytes) {
    return fail("An active runtime entry point is redirected or invalid.");
  }
  return {};
}

bool is_scheduler_capability(std::string_view key) {
  return std::find(std::begin(kSchedulerCapabilities), std::end(kSchedulerCapabilities), key) !=
         std::end(kSchedulerCapabilities);
}

bool deployment_in_store(std::string_view deployment_path, const RuntimeRoots& roots) {
  // Needs its own test because splitting drops empty components: "d/runtimes/a/b" and
  // "/d/runtimes/a/b" give the same parts.
  if (deployment_path.empty() || deployment_path.front() != '/') return false;
  const std::vector<std::string_view> parts = path_components(deployment_path);
  return lies_below(parts, roots.store) || lies_below(parts, roots.volume);
}

Result<engine::RuntimeLaunchCatalog> parse_launch_catalog(const json::Value& result, const RuntimeRoots& roots) {
  const json::Object* catalog = result.if_object();
  if (!catalog) return fail("The runtime manager returned an invalid launch catalog.");
  if (!is_true(*catalog, "catalogComplete")) {
    return fail("The external runtime catalog is incomplete. Open Manage Runtimes and repair every issue.");
  }
  // Only a text that is not blank stops the load; a null or blank registryError is passed over.
  if (const json::Value* error = catalog->find("registryError")) {
    if (const std::string* text = error->if_string(); text && !is_blank(*text)) {
      return fail("The external runtime selection is damaged: " + *text + ". Open Manage Runtimes.");
    }
  }
  engine::RuntimeLaunchCatalog out;
  // An absent or null generation leaves the optional empty, which the fingerprint then records as
  // null. Any other value must be an unsigned number.
  if (const json::Value* generation = catalog->find("registryGeneration"); generation && !generation->is_null()) {
    const std::uint64_t* n = generation->if_unsigned();
    if (!n) return fail("The runtime registry generation is invalid.");
    out.registry_generation = *n;
  }
  const json::Value* runtimes_value = catalog->find("runtimes");
  const json::Array* runtimes = runtimes_value ? runtimes_value->if_array() : nullptr;
  if (!runtimes) return fail("The runtime launch catalog is missing its deployments.");
  if (runtimes->size() > kMaxCatalogRuntimes) return fail("The runtime launch catalog exceeded its safety limit.");

  std::vector<std::string> active;
  std::vector<std::string> schedulers;
  for (const json::Value& element : *runtimes) {
    const json::Object* runtime = element.if_object();
    if (!runtime) return fail(std::string(kInvalidDeployment));
    // Inactive runtimes are skipped before their other fields are read, so a damaged one that is
    // not selected does not block the launch.
    if (runtime->empty() || !is_true(*runtime, "active")) continue;
    QOR_TRY(ActiveRuntime entry, read_active_runtime(*runtime, roots, out.providers));
    // Copied here first, because the next line moves the text away.
    if (entry.scheduler) schedulers.push_back(entry.fingerprint_entry);
    active.push_back(std::move(entry.fingerprint_entry));
  }
  // With nothing active the fingerprint is a fixed marker instead of a hash, while the registry
  // generation read above is kept.
  if (active.empty()) {
    out.fingerprint = std::string(engine::kNoExternalRuntime);
    out.scheduler_fingerprint.clear();
    out.providers.clear();
    return out;
  }
  // Sorted so that the same selection gives the same fingerprint in whatever order the manager
  // lists it.
  std::sort(active.begin(), active.end());
  std::sort(schedulers.begin(), schedulers.end());
  out.fingerprint = document_digest(active, &out.registry_generation);
  // Leaves the generation out, so changes that touch no scheduler runtime keep this value. When
  // other runtimes are active but none is a scheduler, it is the hash of an empty list, not an
  // empty text.
  out.scheduler_fingerprint = document_digest(schedulers, nullptr);
  return out;
}

BrokerLaunchCatalog::BrokerLaunchCatalog(std::shared_ptr<const RuntimeManagerLocation> manager,
                                         std::shared_ptr<RuntimeBrokerClient> client, RuntimeRoots roots)
    : manager_(std::move(manager)), client_(std::move(client)), roots_(std::move(roots)) {}

Result<engine::RuntimeLaunchCatalog> BrokerLaunchCatalog::load_runtime_launch_catalog() {
  // Refused before an operation is begun, so there is nothing to finish on this path.
  if (!manager_ || !manager_->location()) {
    return fail("AI Qor Studio's trusted runtime manager is unavailable. Repair or reinstall the app.");
  }
  // The counter's number keeps successive loads apart, as in "engine-runtime-7".
  const std::string operation_id = "engine-runtime-" + std::to_string(client_->counter().next());
  QOR_TRY(std::shared_ptr<RuntimeOperation> record,
          client_->operations().begin_runtime_operation(operation_id, "list", false));
  json::Object action;
  action.push_back("type", "list");
  auto listed = client_->execute_runtime_request(*record, json::Value(std::move(action)));
  // Finished before the outcome is examined, so a failed list also ends its operation and does not
  // hold up later ones.
  client_->operations().finish_runtime_operation(operation_id);
  if (!listed) return fail(std::move(listed).error());
  return parse_launch_catalog(*listed, roots_);
}

}  // namespace qor::app::runtimes
