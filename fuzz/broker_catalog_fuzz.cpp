// What the broker reads besides its protocol: its command line (options, the client SID rule and
// the user or group a SID names) and the catalogs that the runtime manager's list runs or the
// runtime image give it, merged against the pinned baseline. Any input gives a value or a
// refusal, never a crash, and what is accepted keeps the promised shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/baseline_catalogs.hpp"
#include "broker/broker_options.hpp"
#include "broker/catalog_merge.hpp"
#include "broker/client_principal.hpp"
#include "core/json_reader.hpp"
#include "fuzz_input.hpp"

namespace br = qor::broker;

namespace {

// The broker tests' pinned baseline.
const std::vector<br::BundledRuntimePackage>& baseline() {
  static const std::vector<br::BundledRuntimePackage> packages = qor::test::pinned();
  return packages;
}

void check_arguments(std::string_view blob) {
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at <= blob.size()) {
    const std::size_t end = std::min(blob.find('\0', at), blob.size());
    args.emplace_back(blob.substr(at, end - at));
    at = end + 1;
  }
  auto options = br::parse_broker_arguments(args);
  if (options && options->client_sid && !br::is_valid_client_sid(*options->client_sid)) __builtin_trap();
  if (options && !options->console && !options->client_sid) __builtin_trap();
  for (const std::string& arg : args) {
    auto principal = br::principal_from_sid(arg);
    if (!principal) continue;
    const char* prefix = principal->kind == br::ClientPrincipal::Kind::user ? "S-1-22-1-" : "S-1-22-2-";
    if (arg != prefix + std::to_string(principal->id) || !br::is_valid_client_sid(arg)) __builtin_trap();
  }
}

void check_merge(std::string_view system_text, std::string_view writable_text) {
  auto system = qor::json::parse(system_text);
  auto writable = qor::json::parse(writable_text);
  if (!system || !writable) return;
  auto merged = br::merge_runtime_catalogs(*system, *writable, baseline());
  if (!merged) {
    if (merged.error().message.empty()) __builtin_trap();
    return;
  }
  const qor::json::Value* runtimes = merged->find("runtimes");
  if (!runtimes || !runtimes->if_array() || runtimes->if_array()->size() > br::kMaxMergedRuntimes) __builtin_trap();
  if (!br::catalog_holds_bundled_set(baseline(), *merged)) __builtin_trap();
  if (!merged->find("registryError") || !merged->find("registryError")->is_null()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Input in{data, size};
  check_arguments(in.bytes(255));
  const std::string_view rest(reinterpret_cast<const char*>(in.p), in.n);
  // The two catalogs, parted by a NUL byte (which no JSON text holds).
  const std::size_t cut = rest.find('\0');
  check_merge(rest.substr(0, cut), cut == std::string_view::npos ? std::string_view("{}") : rest.substr(cut + 1));
  return 0;
}
