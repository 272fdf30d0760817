// What the desktop program's runtime client reads from the broker: the broker message envelope,
// the runtime manager message it carries, the launch catalog a list returns, a baseline answer,
// and the redaction every command result passes. Any input gives a value or a refusal, never a
// crash; what is accepted keeps the promised shape (a redacted result names no path, in no text
// and no key; a redacted text names none). Two deployments with entry points exist below a fixed
// root, so seeds can reach an accepted catalog.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/engine/runtime_catalog.hpp"
#include "app/runtimes/bundled_baseline.hpp"
#include "app/runtimes/deployment_redaction.hpp"
#include "app/runtimes/launch_catalog.hpp"
#include "app/runtimes/manager_message.hpp"
#include "app/runtimes/operation_tracker.hpp"
#include "app/runtimes/path_redaction.hpp"
#include "broker/protocol/broker_message.hpp"
#include "core/json_reader.hpp"
#include "core/path_text.hpp"

namespace rt = qor::app::runtimes;

namespace {

constexpr const char* kRoot = "/tmp/qor-runtime-client-fuzz";

void make_entry_point(const std::string& deployment) {
  std::error_code ec;
  std::filesystem::create_directories(deployment + "/payload/python", ec);
  if (std::FILE* file = std::fopen((deployment + "/payload/python/python.exe").c_str(), "w")) {
    std::fputs("#!", file);
    std::fclose(file);
  }
}

const rt::RuntimeRoots& roots() {
  static const rt::RuntimeRoots value{std::string(kRoot) + "/data/runtimes", std::string(kRoot) + "/data/rv/r/runtimes"};
  return value;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check_broker_message(std::string_view body) {
  auto message = qor::broker::parse_broker_message(body);
  if (!message) return;
  if (!message->payload.is_object() || message->request_id.empty() || message->request_id.size() > 64) __builtin_trap();
  auto again = qor::broker::parse_broker_message(message->to_json());
  if (!again || again->request_id != message->request_id) __builtin_trap();
  (void)rt::read_manager_message(std::move(message->payload));
}

void check_manager_message(std::string_view text) {
  auto value = qor::json::parse(text);
  if (!value) return;
  auto message = rt::read_manager_message(std::move(*value));
  if (!message) return;
  if (auto* progress = std::get_if<rt::ManagerProgress>(&*message)) {
    if (progress->phase.empty() || progress->phase.size() > rt::kMaxManagerTextBytes) __builtin_trap();
  }
}

void check_catalog(std::string_view text) {
  auto value = qor::json::parse(text);
  if (!value) return;
  auto catalog = rt::parse_launch_catalog(*value, roots());
  if (!catalog) return;
  if (catalog->fingerprint == qor::app::engine::kNoExternalRuntime) {
    if (!catalog->providers.empty() || !catalog->scheduler_fingerprint.empty()) __builtin_trap();
  } else if (!is_lower_hex64(catalog->fingerprint) || !is_lower_hex64(catalog->scheduler_fingerprint)) {
    __builtin_trap();
  }
  if (!qor::app::engine::encode_runtime_selection(*catalog)) __builtin_trap();
}

// No text anywhere, value or key, names a path, and no member is a package or deployment path.
bool holds_no_path(const qor::json::Value& value) {
  if (const auto* text = value.if_string()) return !qor::contains_path_text(*text);
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (!holds_no_path(element)) return false;
    }
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (member.key == "packagePath" || member.key == "deploymentPath" || qor::contains_path_text(member.key) ||
          !holds_no_path(member.value)) {
        return false;
      }
    }
  }
  return true;
}

void check_result_shaping(std::string_view text) {
  auto value = qor::json::parse(text);
  if (!value) return;
  (void)rt::baseline_verification_mode(*value);
  if (const auto* inventory = value->find("inventory")) {
    static const std::vector<qor::broker::BundledRuntimePackage> packages = {
        {"qor-service-windows-arm64", "1.0.0", std::string(64, 'a')}};
    (void)rt::verify_baseline_catalog(*inventory, packages);
  }
  static rt::RuntimeDeploymentGrantStore grants;
  if (rt::redact_runtime_deployments(*value, roots(), grants) && !holds_no_path(*value)) __builtin_trap();
}

// A text's paths are all replaced, a text without one is left as it is, and a text that names a
// path reaches the user only as the fallback sentence.
void check_text_redaction(std::string_view text) {
  const std::string redacted = qor::redact_path_texts(text);
  if (qor::contains_path_text(redacted)) __builtin_trap();
  if (!qor::contains_path_text(text) && redacted != text) __builtin_trap();
  if (qor::contains_path_text(rt::redact_path_text(text, rt::kErrorPathFallback))) __builtin_trap();
}

void check_progress_line(std::string_view text) {
  const std::size_t cut = text.find('|');
  const std::string_view phase = text.substr(0, cut);
  const std::string_view message = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  if (rt::baseline_progress_line(phase, 5, 0, message).find_first_of("\r\n") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_entry_point(std::string(kRoot) + "/data/runtimes/service/a");
  make_entry_point(std::string(kRoot) + "/data/rv/r/runtimes/media/b");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_broker_message(input);
  check_manager_message(input);
  check_catalog(input);
  check_result_shaping(input);
  check_progress_line(input);
  check_text_redaction(input);
  return 0;
}
