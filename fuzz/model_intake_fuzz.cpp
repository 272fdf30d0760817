// Intake contracts and text-encoder folder files: any bytes give a result or a message, never a
// crash. The contract is checked against the runtime and package it names itself, so the fuzzer
// reaches the rules of every kind; what passes must be one of the five kinds with tool assets
// that are portable payload paths.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "formats/archive/portable_path.hpp"
#include "formats/model/model_intake.hpp"
#include "formats/model/model_text_encoder_dir.hpp"

namespace mb = qor::formats::model_bundle;

namespace {

std::string member_text(const qor::Result<qor::json::Value>& doc, std::string_view name, std::string fallback) {
  if (!doc) return fallback;
  const qor::json::Value* value = doc->find(name);
  return value && value->is_string() ? *value->if_string() : fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = qor::json::parse(text);
  const std::string runtime = member_text(doc, "runtimeId", "qor-sdxl-snapdragon");
  const std::string package = member_text(doc, "id", "fuzz-model");
  for (std::string_view version : {"1", "2"}) {
    auto intake = mb::validate_intake(text, runtime, version, package);
    if (!intake) continue;
    const std::string& kind = intake->kind;
    if (kind != "custom" && kind != "video" && kind != "utility" && kind != "control" && kind != "assistant") {
      __builtin_trap();
    }
    for (const std::string& path : intake->tool_assets) {
      if (!path.starts_with("payload/") || !qor::formats::check_portable_payload_path(path)) __builtin_trap();
    }
  }
  (void)mb::read_text_encoder_dir(text, {"payload/text_encoder/model.bin"});
  return 0;
}
