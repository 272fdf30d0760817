/*
 * Assembles the diagnostics document from the engine's status reply, the runtime catalog and the
 * log folder. collect_support_diagnostics queries the sources in that order and hands the results
 * to build_support_diagnostics, which does no I/O. The sources differ in weight: without a status
 * or a catalog the document is still built with unavailable or null parts, while a missing folder
 * source or a refused log fails the whole collection. Logs are reached through one folder
 * descriptor, and only their name, size and hash are kept.
 */
#include "app/shell/support_diagnostics.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <exception>

#include "core/app_version.hpp"
#include "core/bytes.hpp"
#include "core/text.hpp"
#include "platform/files/dirs.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/files.hpp"

namespace qor::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogName = "backend.log";
// Shared by the check before opening, the open itself and the limit while hashing, so the text
// tells neither which log nor which reason.
constexpr const char* kLogUnsafe = "An application log is redirected or exceeds its safety limit.";
constexpr const char* kLogFolderUnsafe = "The application log directory is redirected or unsafe.";

// The member when it has the wanted kind, else null.
json::Value text_or_null(const json::Value* from, std::string_view key) {
  // A null parent is accepted, so callers can pass the result of a find for a nested object
  // without checking it first.
  const json::Value* v = from ? from->find(key) : nullptr;
  return v && v->is_string() ? *v : json::Value();
}
json::Value count_or_null(const json::Value* from, std::string_view key) {
  const json::Value* v = from ? from->find(key) : nullptr;
  return v && v->if_unsigned() ? *v : json::Value();
}
json::Value flag_or_null(const json::Value* from, std::string_view key) {
  const json::Value* v = from ? from->find(key) : nullptr;
  // The test is on the kind, so a false flag is kept as false and not turned into null.
  return v && v->is_bool() ? *v : json::Value();
}

json::Value one_member(std::string key, json::Value value) {
  json::Object object;
  object.push_back(std::move(key), std::move(value));
  return json::Value(std::move(object));
}

// A status reply of whatever content makes the connection ready. Members the reply lacks stay in
// the object as null, so its set of members is the same for every reply.
json::Value engine_object(const json::Value* status) {
  if (!status) return one_member("connection", "unavailable");
  const json::Value* selection = status->find("runtimeSelection");
  const json::Value* capabilities = status->find("capabilities");
  json::Object engine;
  engine.push_back("connection", "ready");
  engine.push_back("application", text_or_null(status, "application"));
  engine.push_back("apiVersion", count_or_null(status, "apiVersion"));
  engine.push_back("engineBuildId", text_or_null(status, "engineBuildId"));
  engine.push_back("capabilities", capabilities && capabilities->is_array() ? *capabilities : json::Value());
  engine.push_back("runtimeFingerprint", text_or_null(selection, "fingerprint"));
  engine.push_back("runtimeRegistryGeneration", count_or_null(selection, "registryGeneration"));
  return json::Value(std::move(engine));
}

json::Value queue_object(const json::Value* status) {
  if (!status) return one_member("status", "unavailable");
  json::Object queue;
  for (std::string_view key : {"status", "mediaType", "stage"}) queue.push_back(std::string(key), text_or_null(status, key));
  for (std::string_view key : {"stageCompleted", "stageTotal", "batchIndex", "batchCount", "queuedBatchCount"}) {
    queue.push_back(std::string(key), count_or_null(status, key));
  }
  queue.push_back("workerActive", flag_or_null(status, "workerActive"));
  queue.push_back("npuPhase", text_or_null(status->find("npu"), "phase"));
  return json::Value(std::move(queue));
}

json::Value storage_object(const json::Value* status, const json::Value* drive) {
  // A reply without a drive member gives a ready engine beside unavailable storage.
  if (!status || !drive) return one_member("state", "unavailable");
  json::Object storage;
  storage.push_back("ready", flag_or_null(drive, "ready"));
  for (std::string_view key : {"state", "mode", "mirrorMode"}) storage.push_back(std::string(key), text_or_null(drive, key));
  storage.push_back("bypassed", flag_or_null(drive, "bypassed"));
  return json::Value(std::move(storage));
}

json::Value registry_object(const RuntimeRegistrySummary& registry) {
  // Sorting a copy keeps the caller's summary untouched and makes the list independent of the
  // catalog's order.
  std::vector<std::string> keys = registry.capabilities;
  std::sort(keys.begin(), keys.end());
  json::Array capabilities;
  for (std::string& key : keys) capabilities.emplace_back(std::move(key));
  json::Object object;
  object.push_back("fingerprint", registry.fingerprint ? json::Value(*registry.fingerprint) : json::Value());
  object.push_back("generation", registry.generation ? json::Value(*registry.generation) : json::Value());
  object.push_back("capabilities", std::move(capabilities));
  return json::Value(std::move(object));
}

Result<ApplicationLogEntry> inspect_log_at(int dir, const std::string& name) {
  auto info = platform::stat_at(dir, name);
  if (!info) return fail("Could not inspect an application log: " + info.error().message);
  if (!info->is_regular() || info->redirected() || info->size > kMaxApplicationLogBytes) return fail(kLogUnsafe);
  // Opened without following a link and never blocking; an entry swapped since is judged again.
  auto opened = platform::open_regular_at(dir, name);
  if (!opened) {
    // The entry passed the check above, so these errors point to a change in between; they get the
    // same answer as if it had been found so at first.
    if (platform::unsafe(opened.error()) || opened.error().code == EISDIR) return fail(kLogUnsafe);
    return fail(opened.error().message);
  }
  // The engine may still be writing: the size is what was hashed, up to the limit.
  std::uint64_t hashed = 0;
  Bytes buffer(kSupportHashChunk);
  auto digest = sha256_fd(opened->fd.get(), buffer, [&hashed](std::size_t n) -> Status {
    hashed += n;
    // Exactly 67,108,864 bytes, or 1,024 full chunks, still pass; a log that grows one byte past
    // that while being hashed is refused.
    if (hashed > kMaxApplicationLogBytes) return fail(kLogUnsafe);
    return {};
  });
  if (!digest) return fail(std::move(digest).error());
  return ApplicationLogEntry{name, digest->byte_count, digest->hex()};
}

}  // namespace

HostIdentity running_host() {
  struct utsname names {};
  // When uname fails the architecture reads unknown and no error is raised.
  std::string machine = ::uname(&names) == 0 ? names.machine : "unknown";
  return HostIdentity{"linux", std::move(machine)};
}

json::Value build_support_diagnostics(std::string_view version, const json::Value* status, const json::Value* drive,
                                      const RuntimeRegistrySummary& registry,
                                      const std::vector<ApplicationLogEntry>& logs, const HostIdentity& host) {
  json::Object application;
  application.push_back("product", "AI Qor Studio");
  application.push_back("version", version);
  application.push_back("os", host.os);
  application.push_back("architecture", host.architecture);

  json::Array log_entries;
  for (const ApplicationLogEntry& log : logs) {
    json::Object entry;
    entry.push_back("file", log.file);
    entry.push_back("bytes", log.bytes);
    entry.push_back("sha256", log.sha256);
    log_entries.emplace_back(std::move(entry));
  }

  json::Object privacy;
  // These are constants, not findings: nothing here checks the content, so whoever adds a member
  // that carries such data has to change its flag.
  for (std::string_view key : {"rawLogsIncluded", "promptsIncluded", "mediaNamesIncluded", "nativePathsIncluded"}) {
    privacy.push_back(std::string(key), false);
  }

  json::Object document;
  document.push_back("format", kSupportDiagnosticsFormat);
  document.push_back("formatVersion", 1);
  document.push_back("application", std::move(application));
  document.push_back("engine", engine_object(status));
  document.push_back("queue", queue_object(status));
  document.push_back("storage", storage_object(status, drive));
  document.push_back("runtimeRegistry", registry_object(registry));
  document.push_back("logs", std::move(log_entries));
  document.push_back("privacy", std::move(privacy));
  return json::Value(std::move(document));
}

Result<FileDigest> file_sha256_hex(int fd) {
  Bytes buffer(kSupportHashChunk);
  return sha256_fd(fd, buffer);
}

Result<std::vector<ApplicationLogEntry>> inventory_application_logs(const fs::path& folder) {
  struct stat followed {};
  // Any stat failure, not only a missing folder, gives an empty list. stat follows links, so
  // whether the folder itself is redirected is left to the checks below.
  if (::stat(folder.c_str(), &followed) != 0) return std::vector<ApplicationLogEntry>{};
  auto info = platform::stat_path(folder);
  if (!info) return fail("Could not inspect the log directory: " + info.error().message);
  if (!info->is_directory() || info->redirected()) return fail(kLogFolderUnsafe);
  // Listing and opening both go through this descriptor, so the logs come from the folder opened
  // here even if the path is replaced later.
  auto dir = platform::open_dir_nofollow(folder);
  if (!dir) {
    if (platform::unsafe(dir.error()) || dir.error().code == ENOTDIR) return fail(kLogFolderUnsafe);
    return fail("Could not inventory application logs: " + dir.error().message);
  }
  auto names = platform::list_dir(dir->get());
  if (!names) return fail("Could not inventory application logs: " + names.error().message);

  std::vector<std::string> kept;
  for (std::string& name : *names) {
    // Names end up as JSON text in the document, so one that is not UTF-8 is passed over without
    // an error.
    if (!is_valid_utf8(name)) continue;
    // The dot belongs to the prefix: backend.log.1 is kept, backend.logs and backend.log-old are
    // not.
    if (name == kLogName || name.starts_with(std::string(kLogName) + ".")) kept.push_back(std::move(name));
  }
  // Plain byte order, so backend.log.10 comes before backend.log.2.
  std::sort(kept.begin(), kept.end());
  // Nine matches fail the inventory before the first one is hashed; the list is never cut down to
  // eight.
  if (kept.size() > kMaxApplicationLogs) return fail("The application log inventory exceeded its safety limit.");

  std::vector<ApplicationLogEntry> entries;
  entries.reserve(kept.size());
  for (const std::string& name : kept) {
    QOR_TRY(ApplicationLogEntry entry, inspect_log_at(dir->get(), name));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<json::Value> collect_support_diagnostics(const SupportSources& sources) {
  // A source left unset is treated like an engine that gave no status.
  std::optional<json::Value> status = sources.engine_status ? sources.engine_status() : std::nullopt;
  // Points into status, which therefore has to stay unchanged until the document is built.
  const json::Value* drive = status ? status->find("drive") : nullptr;

  RuntimeRegistrySummary registry;
  if (sources.runtime_catalog) {
    // An unavailable catalog, or a load that ends abnormally, is never shown.
    try {
      auto loaded = sources.runtime_catalog();
      // Assigned only on success; otherwise the defaults stay, shown as a null fingerprint, a null
      // generation and an empty list.
      if (loaded) registry = std::move(loaded).value();
    } catch (const std::exception&) {
    }
  }

  if (!sources.log_folder) return fail("The application log folder is unavailable.");
  QOR_TRY(fs::path folder, sources.log_folder());
  QOR_TRY(std::vector<ApplicationLogEntry> logs, inventory_application_logs(folder));
  return build_support_diagnostics(kAppVersion, status ? &*status : nullptr, drive, registry, logs, sources.host);
}

}  // namespace qor::app::shell
