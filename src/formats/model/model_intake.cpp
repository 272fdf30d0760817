/*
 * Decides whether the bytes of an intake file form an acceptable contract for one package and
 * runtime. The text is parsed, then the rules common to the kinds run (identity, forbidden
 * members, LoRA contract), and finally the declared kind selects its own checks. The first failure
 * is returned, so the order of the checks decides which message a bad file gets. The result
 * carries the kind and, for utility and control, the payload paths that their contract names.
 */
#include "formats/model/model_intake.hpp"

#include <array>
#include <cmath>

#include "core/json_reader.hpp"
#include "core/json_text.hpp"
#include "formats/model/model_intake_blocks.hpp"
#include "formats/model/model_lora_contract.hpp"
#include "formats/model/model_support.hpp"
#include "formats/model/model_tool_intake.hpp"

namespace qor::formats::model_bundle {
namespace {

constexpr std::array<std::string_view, 5> kMachineSpecific = {"modelDir", "runner", "runnerPython", "python",
                                                              "requires"};
constexpr const char* kKindRequired = "portable model intake must declare kind=custom, video, utility, or control";

// One row of the video table below; both bounds are inclusive.
struct IntegerDefault {
  std::string_view name;
  std::uint64_t minimum;
  std::uint64_t maximum;
};

// A number default of the video intake: "must be numeric" or "is out of range".
Result<double> read_video_number(const json::Object& defaults, std::string_view name, double maximum) {
  const json::Value* value = defaults.find(name);
  // An absent member and a non-numeric one both end up as an empty optional and share one message.
  const std::optional<double> number = value ? value->as_double() : std::nullopt;
  if (!number) return fail("portable video default " + std::string(name) + " must be numeric");
  // The finite test is needed because NaN compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(*number) || *number < 0 || *number > maximum) {
    return fail("portable video default " + std::string(name) + " is out of range");
  }
  return *number;
}

// Runs from the runtime to the modes, then the defaults, and last the rules that combine several
// values. Later steps use values that earlier ones have proved present and well typed.
Status check_video_intake(const json::Object& intake, std::string_view runtime_id) {
  if (!is_trusted_video_runtime(runtime_id)) return fail("portable video intake requires a trusted video runtime");
  const json::Value* modes_value = intake.find("mediaModes");
  const json::Array* modes = modes_value ? modes_value->if_array() : nullptr;
  if (!modes) return fail("portable video intake must declare mediaModes");
  std::set<std::string> seen;
  // There are two known modes and repeats are refused, so two is the longest valid list. Passing
  // this test also proves that each element is a string, which the HunyuanVideo check below relies
  // on.
  if (modes->empty() || modes->size() > 2 || has_invalid_video_media_modes(*modes, seen)) {
    return fail("portable video intake has invalid or duplicate mediaModes");
  }
  const json::Value* defaults_value = intake.find("defaults");
  const json::Object* defaults = defaults_value ? defaults_value->if_object() : nullptr;
  if (!defaults) return fail("portable video intake must declare defaults");

  static constexpr std::array<IntegerDefault, 5> kIntegers = {
      {{"width", 32, 4096}, {"height", 32, 4096}, {"frames", 9, 4097}, {"fps", 1, 120}, {"steps", 1, 100}}};
  std::array<std::uint64_t, kIntegers.size()> integers{};
  for (std::size_t i = 0; i < kIntegers.size(); ++i) {
    QOR_TRY(integers[i], read_video_default_integer(*defaults, kIntegers[i].name, kIntegers[i].minimum,
                                                     kIntegers[i].maximum));
  }
  // The names bind by position, so they must stay in the order of the kIntegers rows; swapping two
  // rows alone would silently exchange their values.
  const auto [width, height, frames, fps, steps] = integers;
  // The bitrate may be left out. When present it is checked for type and range, and the value
  // itself is dropped.
  if (defaults->contains("videoBitrate")) {
    QOR_CHECK(read_video_default_integer(*defaults, "videoBitrate", 100000, 50000000));
  }
  // Guidance is mandatory, from 0 to 30, and is kept for the exact comparison further down.
  QOR_TRY(const double guidance, read_video_number(*defaults, "guidanceScale", 30));
  if (defaults->contains("conditioningStrength")) QOR_CHECK(read_video_number(*defaults, "conditioningStrength", 1));
  // The ranges alone do not ensure this: 500 lies within 32 to 4096 but leaves 20 when divided by
  // 32. For frames, 33 = 8 * 4 + 1 passes while 32 leaves 0 and fails.
  if (width % 32 != 0 || height % 32 != 0 || frames % 8 != 1) {
    return fail("portable video dimensions must be multiples of 32 and frames must be 8n+1");
  }
  if (const json::Value* performance = intake.find("performanceDefault")) {
    const std::string* mode = performance->if_string();
    if (mode && is_unknown_performance_mode(*mode)) return fail("portable video intake has an invalid performanceDefault");
  }
  if (const json::Value* codec = defaults->find("videoCodec")) {
    const std::string* name = codec->if_string();
    if (name && *name != "h264-mediafoundation") return fail("portable video intake has an unsupported videoCodec");
  }
  if (runtime_id == "qor-hunyuanvideo-snapdragon") {
    // The mode is dereferenced without a null check because the mediaModes test has already
    // refused an empty list and non-string elements.
    const std::string* mode = modes->front().if_string();
    const bool exact = modes->size() == 1 && *mode == "text-to-video" && width == 512 && height == 320 &&
                       frames == 33 && fps == 24 && steps == 8 && guidance == 1.0;
    if (!exact) return fail("HunyuanVideo v1 intake requires T2V, 512x320x33, 24 fps, 8 steps, guidance 1.0");
  }
  return {};
}

Status check_assistant_intake(const json::Object& intake) {
  for (std::string_view name : {"defaults", "mediaModes", "loraContract"}) {
    if (intake.contains(name)) return fail("portable assistant intake may not declare generation " + std::string(name));
  }
  return {};
}

}  // namespace

Result<ValidatedIntake> validate_intake(std::string_view bytes, std::string_view runtime_id,
                                        std::string_view runtime_version, std::string_view package_id) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail("invalid intake.json: " + parsed.error().message);
  const json::Object* intake = parsed->if_object();
  if (!intake) return fail("intake.json must contain a JSON object");

  // Absence, a wrong type and a different text are refused alike, and the comparison is exact,
  // including letter case.
  const json::Value* id = intake->find("id");
  if (!id || !id->is_string() || *id->if_string() != package_id) {
    return fail("portable intake id must be exactly " + json::quote_for_message(package_id));
  }
  for (std::string_view name : kMachineSpecific) {
    if (intake->contains(name)) return fail("portable intake.json may not contain machine-specific " + std::string(name));
  }
  if (intake->contains("supportsLora")) return fail("portable intake must declare a signed loraContract, not supportsLora");
  const json::Value* runtime = intake->find("runtimeId");
  if (!runtime || !runtime->is_string() || *runtime->if_string() != runtime_id) {
    return fail("portable intake runtimeId must be exactly " + json::quote_for_message(runtime_id));
  }

  const json::Value* kind_value = intake->find("kind");
  const std::string* kind = kind_value ? kind_value->if_string() : nullptr;
  // Tool and assistant kinds skip the LoRA check because they refuse a loraContract outright
  // further down. A missing or unknown kind does not skip it, so a bad contract is reported before
  // the bad kind.
  const bool tool_or_assistant = kind && (*kind == "assistant" || *kind == "utility" || *kind == "control");
  if (!tool_or_assistant) {
    QOR_CHECK(validate_intake_lora_contract(intake->find("loraContract"), runtime_id, runtime_version));
  }

  // The runtime id is what gets tested here, despite the function's name. Kind and runtime must
  // agree both ways: an assistant needs an analyzer runtime, and an analyzer runtime accepts no
  // other kind.
  const bool analyzer = is_assistant_package_id(runtime_id);
  if (!kind) return fail(kKindRequired);
  if (*kind == "assistant") {
    if (!analyzer) {
      return fail("portable assistant intake requires an analyzer runtime: \n" + std::string(21, ' ') +
                  json::quote_for_message("qor-image-classifier") + " or " + json::quote_for_message("qor-caption-llm"));
    }
    QOR_CHECK(check_assistant_intake(*intake));
    return ValidatedIntake{"assistant", {}};
  }
  if (analyzer) {
    return fail("a " + json::quote_for_message(runtime_id) + " analyzer package must declare kind \"assistant\"");
  }
  if (*kind == "video") {
    // A video intake cannot carry a loraContract: the LoRA check above refuses one for a video
    // runtime, and this call refuses the remaining runtimes.
    QOR_CHECK(check_video_intake(*intake, runtime_id));
    return ValidatedIntake{"video", {}};
  }
  if (*kind == "custom") {
    QOR_CHECK(validate_control_contracts(intake->find("controlContracts")));
    return ValidatedIntake{"custom", {}};
  }
  if (*kind == "utility" || *kind == "control") {
    if (intake->contains("loraContract") || intake->contains("controlContracts")) {
      return fail("portable " + *kind + " intake cannot declare generation contracts");
    }
    // The kind also names the member that holds its contract, "utility" or "control"; an absent
    // member reaches the validator as nullptr.
    auto assets = *kind == "utility" ? validate_utility_intake(intake->find("utility"), runtime_id)
                                     : validate_control_intake(intake->find("control"), runtime_id);
    if (!assets) return fail(std::move(assets).error());
    return ValidatedIntake{*kind, std::move(assets).value()};
  }
  // An unrecognized kind gets the same sentence as a missing one.
  return fail(kKindRequired);
}

}  // namespace qor::formats::model_bundle
