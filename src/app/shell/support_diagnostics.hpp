#pragma once
// The support diagnostics document ("qor-support-diagnostics"): versions, the engine's connection,
// queue and storage-drive state, the identity of the installed runtime registry, and the name,
// size and SHA-256 of each engine log. Built to be shared: it never holds prompts, media names,
// native paths or log contents, and says so in its `privacy` member. The shell knows no engine:
// what the document needs of it arrives through SupportSources.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "core/result.hpp"
#include "core/sha256.hpp"

namespace qor::app::shell {

inline constexpr std::string_view kSupportDiagnosticsFormat = "qor-support-diagnostics";
inline constexpr std::size_t kMaxApplicationLogs = 8;
inline constexpr std::uint64_t kMaxApplicationLogBytes = 67'108'864;
inline constexpr std::size_t kSupportHashChunk = 65'536;

struct ApplicationLogEntry {
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// What the document shows of the runtime launch catalog; its defaults stand for no catalog.
struct RuntimeRegistrySummary {
  std::optional<std::string> fingerprint;
  std::optional<std::uint64_t> generation;
  // Capability id and version joined by an at sign.
  std::vector<std::string> capabilities;
};

// The machine the program runs on, as the document reports it.
struct HostIdentity {
  std::string os;
  std::string architecture;
};

// "linux" and the machine name uname(2) gives ("x86_64", "aarch64").
HostIdentity running_host();

// The document, pure. status: the engine's status reply (none: the engine is unavailable); drive:
// its `drive` member, if any. Values from the engine are copied only with the type the document
// names, else null.
json::Value build_support_diagnostics(std::string_view version, const json::Value* status, const json::Value* drive,
                                      const RuntimeRegistrySummary& registry,
                                      const std::vector<ApplicationLogEntry>& logs, const HostIdentity& host);

// Hashes fd from its current offset to its end in 65,536-byte pieces; the digest counts the bytes
// actually read. A read failure is the system's text alone.
Result<FileDigest> file_sha256_hex(int fd);

// "backend.log" and "backend.log.*" of the log folder, in byte order of their names, at most 8.
// A folder that does not exist has none. Each log is not a link, mount point, folder or special
// file, and at most 64 MiB; it is opened without following a link and hashed from that
// descriptor, and `bytes` is what was hashed.
Result<std::vector<ApplicationLogEntry>> inventory_application_logs(const std::filesystem::path& folder);

struct SupportSources {
  // GET /api/status; none on any failure.
  std::function<std::optional<json::Value>()> engine_status;
  // The runtime launch catalog (blocking); any failure leaves it out.
  std::function<Result<RuntimeRegistrySummary>()> runtime_catalog;
  // The engine log folder, created when missing.
  std::function<Result<std::filesystem::path>()> log_folder;
  HostIdentity host = running_host();
};

Result<json::Value> collect_support_diagnostics(const SupportSources& sources);

}  // namespace qor::app::shell
