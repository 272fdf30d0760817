/*
 * Checks how validate_intake judges a model package's intake.json: a contract is either accepted
 * or answered with one expected sentence. Most cases are rows that pair a valid base contract with
 * a JSON patch; case_input merges the two and works out the runtime id, and one parameterized test
 * validates the result. Plain tests then cover JSON that a patch cannot express, the tool asset
 * paths that an accepted contract yields, and a few predicates. A second table feeds the bytes of
 * text-encoder-dir.txt to read_text_encoder_dir with a fixed set of listed paths.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "formats/model/model_intake.hpp"
#include "formats/model/model_intake_blocks.hpp"
#include "formats/model/model_text_encoder_dir.hpp"
#include "formats/model/model_tool_intake.hpp"

namespace {

using namespace qor::formats::model_bundle;
namespace json = qor::json;

// The base contracts below carry this id and the expected id sentences spell it out, so they all
// have to change together. The comparison is exact: Fixture-Model is refused.
constexpr const char* kPackageId = "fixture-model";

// A valid contract of each kind; the cases change one member at a time.
constexpr const char* kCustom = R"({"id":"fixture-model","runtimeId":"qor-sdxl-snapdragon","kind":"custom",
  "loraContract":{"id":"sdxl-base","graphFingerprint":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "maximumSelected":1,"rankClasses":[16,32],"scale":{"minimum":0,"maximum":2}},
  "controlContracts":["sdxl-pose","sdxl-canny"],"engine":{"anything":true}})";
// The sizes meet the rules that the rows then break: 768 and 512 are multiples of 32 (24 and 16
// times), and 97 is 8 * 12 + 1. The row with width 4128 uses another multiple of 32, 129 * 32, so
// that it breaks the range rule and not that one. performanceDefault, videoBitrate,
// conditioningStrength and videoCodec can be left out. A performanceDefault or videoCodec that is
// not text passes, while an unknown text is refused.
constexpr const char* kVideo = R"({"id":"fixture-model","runtimeId":"qor-ltx-video-snapdragon","kind":"video",
  "mediaModes":["image-to-video","text-to-video"],"performanceDefault":"burst",
  "defaults":{"width":768,"height":512,"frames":97,"fps":24,"steps":8,"guidanceScale":3.5,
    "videoBitrate":8000000,"conditioningStrength":0.5,"videoCodec":"h264-mediafoundation"}})";
// This runtime takes a single setup, the one its refusal sentence spells out, and the values here
// follow it: one mode, 512x320, 33 frames (8 * 4 + 1), 24 fps, 8 steps, guidance 1.0. Guidance is
// compared as a number, since the row that writes 1 for 1.0 is accepted. That row also adds a
// videoBitrate of 100000, the lowest allowed, as 99999 is refused in the general video rows.
constexpr const char* kHunyuan = R"({"id":"fixture-model","runtimeId":"qor-hunyuanvideo-snapdragon","kind":"video",
  "mediaModes":["text-to-video"],"defaults":{"width":512,"height":320,"frames":33,"fps":24,"steps":8,"guidanceScale":1.0}})";
// Holds only the members an assistant needs. Generation members are refused even when empty:
// defaults as {} and loraContract as {} each have a row. The tie between kind and runtime runs
// both ways: this runtime refuses kind custom, and an assistant on a generation runtime is
// refused.
constexpr const char* kAssistant = R"({"id":"fixture-model","runtimeId":"qor-caption-llm","kind":"assistant"})";
// Upscale media have to match one fixed contract, so a value well inside the general limits can
// still be refused, such as a maximumEdge of 2048 in place of 1024. The pixel limit is that edge
// squared, 1024 * 1024 = 1048576. Leaving out weights gives the missing role sentence. Swapping
// config for detector keeps the number of assets at three, so that row is refused for the role
// itself and not for the count.
constexpr const char* kUpscale = R"({"id":"fixture-model","runtimeId":"qor-npu-upscaler","kind":"utility","utility":{
  "operation":"upscale","inputs":["image"],"outputFormat":"png",
  "media":{"inputModes":["rgb","rgba"],"maximumEdge":1024,"maximumPixels":1048576,"mask":"prohibited",
    "outputSize":"scale-4x","alphaPolicy":"lanczos-4x","sourceRetention":true},
  "progressStages":["upscale-context-load","upscale-inference","upscale-publish"],
  "assets":{"model":"x4/model.bin","weights":"x4/weights.bin","config":"x4/config.json"},
  "defaults":{"overlap":32,"performance":"balanced"}}})";
// Its limits lie below the general ones, an edge of 16384 and 40000000 pixels, so one row can
// raise both to the boundary and pass, while another goes one pixel over and fails. 33554432 is
// 8192 * 4096. With model as its only asset, the rows on bad paths replace that one value and
// leave the rest of the contract valid. strength is optional, but the defaults object around it is
// not.
constexpr const char* kDenoise = R"({"id":"fixture-model","runtimeId":"qor-image-utility","kind":"utility","utility":{
  "operation":"denoise","inputs":["image"],"outputFormat":"png",
  "media":{"inputModes":["rgb","rgba"],"maximumEdge":8192,"maximumPixels":33554432,"mask":"prohibited",
    "outputSize":"unchanged","alphaPolicy":"preserve","sourceRetention":true},
  "progressStages":["denoise-inference","denoise-publish"],"assets":{"model":"denoise/model.onnx"},
  "defaults":{"strength":0.5}}})";
// The one base contract with two inputs. Their order counts: mask before image is refused, and
// media.mask has to say required. The seed stands at the top of its range, 2147483647 or 2^31 - 1,
// so the row that adds one tests the first value outside. Unlike performanceDefault of a video,
// performance is refused here when it is not text, with the same sentence as an unknown name.
constexpr const char* kMaskedEdit = R"({"id":"fixture-model","runtimeId":"qor-image-inpaint","kind":"utility","utility":{
  "operation":"masked-edit","inputs":["image","mask"],"outputFormat":"png",
  "media":{"inputModes":["rgb","rgba"],"maximumEdge":4096,"maximumPixels":16777216,"mask":"required",
    "outputSize":"unchanged","alphaPolicy":"preserve","sourceRetention":true},
  "progressStages":["mask-prepare","masked-edit-inference","masked-edit-publish"],"assets":{"model":"inpaint/model.bin"},
  "defaults":{"strength":0.8,"steps":20,"guidance":7.5,"seed":2147483647,"performance":"sustained_high_performance"}}})";
// The one base contract with a variant and with maximumFaces. The two variants treat fidelity in
// opposite ways: codeformer needs it and gfpgan refuses it. Because a patch merges into these
// defaults, a row that switches to gfpgan has to remove fidelity with null to be accepted; giving
// it another value is not enough. minimumFaceSize runs from 8 through 4096, and the rows test 7,
// 8, 4096 and 4097.
constexpr const char* kFaceRestore = R"({"id":"fixture-model","runtimeId":"qor-face-restore","kind":"utility","utility":{
  "operation":"face-restore","inputs":["image"],"outputFormat":"png","variant":"codeformer",
  "media":{"inputModes":["rgb","rgba"],"maximumEdge":4096,"maximumPixels":16777216,"mask":"prohibited",
    "outputSize":"unchanged","alphaPolicy":"preserve","sourceRetention":true,"maximumFaces":32},
  "progressStages":["face-detection","face-model-load","face-restoration","face-publish"],
  "assets":{"model":"face/codeformer.onnx","detector":"face/detector.onnx"},
  "defaults":{"fidelity":0.7,"blend":1,"detectionThreshold":0.5,"minimumFaceSize":16}}})";
// The media sit exactly on the general limits, 16384 and 40000000, and feather on its upper limit
// of 64, so accepting this contract unchanged shows that those limits are inclusive. alphaPolicy
// has to be model-output here: preserve, which the other utilities with an unchanged output size
// use, is refused.
constexpr const char* kBackground = R"({"id":"fixture-model","runtimeId":"qor-image-utility","kind":"utility","utility":{
  "operation":"background-remove","inputs":["image"],"outputFormat":"png",
  "media":{"inputModes":["rgb","rgba"],"maximumEdge":16384,"maximumPixels":40000000,"mask":"prohibited",
    "outputSize":"unchanged","alphaPolicy":"model-output","sourceRetention":true},
  "progressStages":["background-inference","background-publish"],"assets":{"model":"bg/model.onnx"},
  "defaults":{"threshold":0.5,"feather":64}}})";
// start must not exceed end: 0.8 with 0.5 is refused, and 0.8 with end left out is accepted.
// Removing control and emptying it give different answers: without the object the sentence asks
// for control, while an empty one is refused for its type. Unknown members are reported before a
// bad type, as the row with both edges and mode shows. lowThreshold goes up to 255.
constexpr const char* kControl = R"({"id":"fixture-model","runtimeId":"qor-image-control","kind":"control","control":{
  "type":"pose","contractId":"sdxl-pose","assets":{"model":"pose/model.onnx","config":"pose/config.json"},
  "defaults":{"strength":1,"start":0,"end":1,"lowThreshold":100,"highThreshold":200}}})";

// RFC 7386 merge: members of patch replace those of base, objects merge, null removes.
json::Value merged(const json::Value& base, const json::Value& patch) {
  const json::Object* b = base.if_object();
  const json::Object* p = patch.if_object();
  // Unless both sides are objects the patch wins whole, which also ends the recursion. Arrays are
  // therefore replaced and not merged: patching rankClasses [16,32] with [0] leaves [0].
  if (!b || !p) return patch;
  json::Object out;
  // Goes through the base first, so its members keep their order and a changed one keeps its
  // place. A null in the patch matches neither branch and the member is left out: {"kind":null} on
  // kAssistant leaves id and runtimeId.
  for (const json::Member& m : *b) {
    const json::Value* change = p->find(m.key);
    if (!change) out.push_back(m.key, m.value);
    else if (!change->is_null()) out.push_back(m.key, merged(m.value, *change));
  }
  // Members the base lacks are added after its own. A null for such a member adds nothing, so a
  // row cannot give a contract a top-level member that is null; those are tested from plain text
  // further down.
  for (const json::Member& m : *p) {
    if (!b->contains(m.key) && !m.value.is_null()) out.push_back(m.key, m.value);
  }
  return out;
}

// A row has to give only name and base; the defaults of the other members leave the contract as it
// is and expect it to pass. Rows are filled by position, so the order of the members matters: one
// that sets only the version still writes a patch and an empty expected text before it, as
// Krea2Version2 does.
struct IntakeCase {
  std::string name;
  const char* base;
  std::string patch = "{}";
  std::string expected = "";       // empty: accepted
  // Text, not a number: for the same Krea2 contract the row with 1 is refused, while those with 2
  // and 1.0 are accepted, so 1.0 is not treated as equal to 1.
  std::string version = "1";       // the manifest's runtime version
  // Needed only where the two ids must differ, as in RuntimeIdOfAnotherRuntime. A patch of
  // runtimeId changes the contract and the manifest together, so it cannot produce that mismatch.
  const char* runtime = nullptr;   // the manifest's runtime id; by default the contract's runtimeId
};

// gtest finds this by the type of its argument, so it has to be in the namespace of IntakeCase.
// Failures then show the row's name and not a dump of its bytes.
void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

// The contract's own text and the runtime id the manifest pairs with it.
std::pair<std::string, std::string> case_input(const IntakeCase& c) {
  json::Value doc = merged(json::parse(c.base).value(), json::parse(c.patch).value());
  const json::Value* runtime = doc.find("runtimeId");
  // Read after the merge, so it follows a patched runtimeId. The row's own runtime comes first,
  // then the contract's if it is text, and otherwise an empty id, which also covers a runtimeId
  // that is missing.
  std::string runtime_id = c.runtime ? c.runtime : runtime && runtime->is_string() ? *runtime->if_string() : "";
  // Rows such as WidthAsFraction rely on the writer keeping 512.0 apart from 512, since the
  // validator sees this rewritten text and not the row's own.
  return {json::to_compact(doc), runtime_id};
}

// gtest builds test names from the row names, so each has to be unique and made of letters, digits
// or underscores. The rows that start with Valid show that the base contracts pass by themselves;
// without them a refusal could come from the base and not from the patch.
std::vector<IntakeCase> intake_cases() {
  // The expected sentence contains a line break followed by 21 blanks, and as the comparison is
  // exact, both have to be kept.
  const std::string assistant_runtimes =
      "portable assistant intake requires an analyzer runtime: \n" + std::string(21, ' ') +
      "\"qor-image-classifier\" or \"qor-caption-llm\"";
  // Some rows break two rules, which fixes the order of the checks: with an empty loraContract and
  // mediaModes 7 the LoRA sentence comes first, and when utility loses operation and gains extra,
  // the unsupported member is reported. Whole-number members go by how the number is written, so
  // 512.0 for width and 1.0 for maximumSelected are refused although the values fit. A negative
  // width gets the integer sentence and not the range one. In controlContracts, 16 entries and
  // names of 96 bytes pass, while 17 and 97 do not.
  return {
      // The document as a whole.
      {"ValidCustom", kCustom},
      {"ValidVideo", kVideo},
      {"ValidHunyuanVideo", kHunyuan},
      {"ValidAssistant", kAssistant},
      {"ValidClassifierAssistant", kAssistant, R"({"runtimeId":"qor-image-classifier"})"},
      {"ValidUpscale", kUpscale},
      {"ValidDenoise", kDenoise},
      {"ValidMaskedEdit", kMaskedEdit},
      {"ValidFaceRestore", kFaceRestore},
      {"ValidBackgroundRemove", kBackground},
      {"ValidControl", kControl},
      {"IdInAnotherLetterCase", kCustom, R"({"id":"Fixture-Model"})", "portable intake id must be exactly \"fixture-model\""},
      {"IdMissing", kCustom, R"({"id":null})", "portable intake id must be exactly \"fixture-model\""},
      {"RunnerAndModelDirNameModelDir", kCustom, R"({"runner":"x","modelDir":"C:/models"})",
       "portable intake.json may not contain machine-specific modelDir"},
      {"Requires", kCustom, R"({"requires":[]})", "portable intake.json may not contain machine-specific requires"},
      {"SupportsLoraFalse", kCustom, R"({"supportsLora":false})",
       "portable intake must declare a signed loraContract, not supportsLora"},
      {"RuntimeIdOfAnotherRuntime", kCustom, "{}", "portable intake runtimeId must be exactly \"qor-sd35-snapdragon\"",
       "1", "qor-sd35-snapdragon"},
      {"KindMissing", kCustom, R"({"kind":null})",
       "portable model intake must declare kind=custom, video, utility, or control"},
      {"KindUnknown", kCustom, R"({"kind":"upscaler"})",
       "portable model intake must declare kind=custom, video, utility, or control"},
      {"KindNotText", kCustom, R"({"kind":7})", "portable model intake must declare kind=custom, video, utility, or control"},
      {"UtilityWithLoraContract", kUpscale, R"({"loraContract":{}})",
       "portable utility intake cannot declare generation contracts"},
      {"ControlWithControlContracts", kControl, R"({"controlContracts":["a"]})",
       "portable control intake cannot declare generation contracts"},
      // Assistants.
      {"AssistantOnAGenerationRuntime", kAssistant, R"({"runtimeId":"qor-sdxl-snapdragon"})", assistant_runtimes},
      {"AssistantWithDefaults", kAssistant, R"({"defaults":{},"mediaModes":[]})",
       "portable assistant intake may not declare generation defaults"},
      {"AssistantWithLoraContract", kAssistant, R"({"loraContract":{}})",
       "portable assistant intake may not declare generation loraContract"},
      {"AnalyzerRuntimeWithKindCustom", kAssistant, R"({"kind":"custom"})",
       "a \"qor-caption-llm\" analyzer package must declare kind \"assistant\""},
      {"AnalyzerRuntimeWithoutKind", kAssistant, R"({"kind":null})",
       "portable model intake must declare kind=custom, video, utility, or control"},
      // Video.
      {"VideoOnAnImageRuntime", kVideo, R"({"runtimeId":"qor-sdxl-snapdragon"})",
       "portable video intake requires a trusted video runtime"},
      {"VideoWithAnyLoraContractIsRefusedByTheLoraRules", kVideo, R"({"loraContract":{},"mediaModes":7})",
       "video model intake cannot declare an image LoRA contract"},
      {"MediaModesNotAnArray", kVideo, R"({"mediaModes":"text-to-video"})", "portable video intake must declare mediaModes"},
      {"MediaModesTwice", kVideo, R"({"mediaModes":["text-to-video","text-to-video"]})",
       "portable video intake has invalid or duplicate mediaModes"},
      {"MediaModesEmpty", kVideo, R"({"mediaModes":[]})", "portable video intake has invalid or duplicate mediaModes"},
      {"MediaModesUnknown", kVideo, R"({"mediaModes":["video-to-video"]})",
       "portable video intake has invalid or duplicate mediaModes"},
      {"VideoDefaultsMissing", kVideo, R"({"defaults":null})", "portable video intake must declare defaults"},
      {"WidthAsFraction", kVideo, R"({"defaults":{"width":512.0}})", "portable video default width must be an integer"},
      {"WidthNegative", kVideo, R"({"defaults":{"width":-512}})", "portable video default width must be an integer"},
      {"WidthTooLarge", kVideo, R"({"defaults":{"width":4128}})", "portable video default width is out of range"},
      {"StepsMissing", kVideo, R"({"defaults":{"steps":null}})", "portable video default steps must be an integer"},
      {"FpsZero", kVideo, R"({"defaults":{"fps":0}})", "portable video default fps is out of range"},
      {"BitrateTooLow", kVideo, R"({"defaults":{"videoBitrate":99999}})", "portable video default videoBitrate is out of range"},
      {"GuidanceAsText", kVideo, R"({"defaults":{"guidanceScale":"3"}})",
       "portable video default guidanceScale must be numeric"},
      {"GuidanceZero", kVideo, R"({"defaults":{"guidanceScale":0}})"},
      {"GuidanceThirty", kVideo, R"({"defaults":{"guidanceScale":30}})"},
      {"GuidanceAboveThirty", kVideo, R"({"defaults":{"guidanceScale":30.5}})",
       "portable video default guidanceScale is out of range"},
      {"ConditioningAboveOne", kVideo, R"({"defaults":{"conditioningStrength":1.5}})",
       "portable video default conditioningStrength is out of range"},
      {"ConditioningAsText", kVideo, R"({"defaults":{"conditioningStrength":"0.5"}})",
       "portable video default conditioningStrength must be numeric"},
      {"WidthNotAMultipleOf32", kVideo, R"({"defaults":{"width":500}})",
       "portable video dimensions must be multiples of 32 and frames must be 8n+1"},
      {"FramesNot8nPlus1", kVideo, R"({"defaults":{"frames":32}})",
       "portable video dimensions must be multiples of 32 and frames must be 8n+1"},
      {"OptionalVideoMembersAbsent", kVideo,
       R"({"performanceDefault":null,"defaults":{"videoBitrate":null,"conditioningStrength":null,"videoCodec":null}})"},
      {"PerformanceDefaultNotText", kVideo, R"({"performanceDefault":3})"},
      {"PerformanceDefaultUnknown", kVideo, R"({"performanceDefault":"turbo"})",
       "portable video intake has an invalid performanceDefault"},
      {"VideoCodecUnknown", kVideo, R"({"defaults":{"videoCodec":"hevc"}})",
       "portable video intake has an unsupported videoCodec"},
      {"VideoCodecNotText", kVideo, R"({"defaults":{"videoCodec":1}})"},
      {"HunyuanWithBothModes", kHunyuan, R"({"mediaModes":["text-to-video","image-to-video"]})",
       "HunyuanVideo v1 intake requires T2V, 512x320x33, 24 fps, 8 steps, guidance 1.0"},
      {"HunyuanWithOtherSteps", kHunyuan, R"({"defaults":{"steps":9}})",
       "HunyuanVideo v1 intake requires T2V, 512x320x33, 24 fps, 8 steps, guidance 1.0"},
      {"HunyuanWithIntegerGuidance", kHunyuan, R"({"defaults":{"guidanceScale":1,"videoBitrate":100000}})"},
      // Control contracts of a custom model.
      {"ControlContractsAbsent", kCustom, R"({"controlContracts":null})"},
      {"ControlContractsNotAnArray", kCustom, R"({"controlContracts":"sdxl-pose"})", "controlContracts must be an array"},
      {"ControlContractsEmpty", kCustom, R"({"controlContracts":[]})", "controlContracts has an invalid number of entries"},
      {"ControlContractsSixteen", kCustom,
       R"({"controlContracts":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"]})"},
      {"ControlContractsSeventeen", kCustom,
       R"({"controlContracts":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})",
       "controlContracts has an invalid number of entries"},
      {"ControlContractNotText", kCustom, R"({"controlContracts":["a",1]})", "controlContracts entries must be text"},
      {"ControlContractTwice", kCustom, R"({"controlContracts":["a","a"]})",
       "controlContracts contains an invalid or duplicate contract"},
      {"ControlContractUppercase", kCustom, R"({"controlContracts":["Pose"]})",
       "controlContracts contains an invalid or duplicate contract"},
      {"ControlContractOf96Bytes", kCustom, R"({"controlContracts":[")" + std::string(96, 'a') + "\"]}"},
      {"ControlContractOf97Bytes", kCustom, R"({"controlContracts":[")" + std::string(97, 'a') + "\"]}",
       "controlContracts contains an invalid or duplicate contract"},
      // Utilities.
      {"UtilityMissing", kUpscale, R"({"utility":null})", "portable utility intake must declare utility"},
      {"UtilityWithANinthMemberBeforeItsOperation", kUpscale, R"({"utility":{"operation":null,"extra":1}})",
       "portable utility intake has unsupported fields"},
      {"OperationMissing", kUpscale, R"({"utility":{"operation":null}})", "portable utility operation is required"},
      {"OperationUnknown", kUpscale, R"({"utility":{"operation":"sharpen"}})", "portable utility operation is unsupported"},
      {"UpscaleOnTheImageUtilityRuntime", kUpscale, R"({"runtimeId":"qor-image-utility"})",
       "portable utility operation \"upscale\" requires runtime \"qor-npu-upscaler\""},
      {"InputsMissing", kUpscale, R"({"utility":{"inputs":null}})", "portable utility inputs are required"},
      {"MaskedEditInputsOutOfOrder", kMaskedEdit, R"({"utility":{"inputs":["mask","image"]}})",
       "portable utility inputs do not match its operation"},
      {"DenoiseImageTwice", kDenoise, R"({"utility":{"inputs":["image","image"]}})",
       "portable utility inputs do not match its operation"},
      {"OutputFormatJpeg", kUpscale, R"({"utility":{"outputFormat":"jpeg"}})", "portable utility outputFormat must be png"},
      {"MediaMissing", kUpscale, R"({"utility":{"media":null}})", "portable utility intake must declare media"},
      {"MediaWithAnUnknownMember", kDenoise, R"({"utility":{"media":{"colorSpace":"srgb"}}})",
       "portable utility media contains unsupported fields"},
      {"InputModesMissing", kDenoise, R"({"utility":{"media":{"inputModes":null}}})", "utility inputModes must be an array"},
      {"InputModesReversed", kDenoise, R"({"utility":{"media":{"inputModes":["rgba","rgb"]}}})",
       "utility inputModes does not match the app-owned operation contract"},
      {"MaximumEdgeAsFraction", kDenoise, R"({"utility":{"media":{"maximumEdge":1024.0}}})",
       "utility media maximumEdge must be a positive integer"},
      {"MaximumPixelsMissing", kDenoise, R"({"utility":{"media":{"maximumPixels":null}}})",
       "utility media maximumPixels must be a positive integer"},
      {"MaximumEdgeZero", kDenoise, R"({"utility":{"media":{"maximumEdge":0}}})",
       "portable utility media limits exceed the app decode boundary"},
      {"MaximumPixelsAboveTheBoundary", kDenoise, R"({"utility":{"media":{"maximumPixels":40000001}}})",
       "portable utility media limits exceed the app decode boundary"},
      {"DenoiseAtTheBoundary", kDenoise, R"({"utility":{"media":{"maximumEdge":16384,"maximumPixels":40000000}}})"},
      {"SourceRetentionAsText", kDenoise, R"({"utility":{"media":{"sourceRetention":"true"}}})",
       "portable utilities must retain their source image"},
      {"UpscaleMediaOfAnotherEdge", kUpscale, R"({"utility":{"media":{"maximumEdge":2048}}})",
       "upscale media must match the qualified x4plus contract"},
      {"UpscaleMaskMissing", kUpscale, R"({"utility":{"media":{"mask":null}}})", "utility media mask must be text"},
      {"UpscaleMaskWrongBeforeAMissingOutputSize", kUpscale, R"({"utility":{"media":{"mask":"required","outputSize":null}}})",
       "upscale media must match the qualified x4plus contract"},
      {"DenoiseWithMaximumFaces", kDenoise, R"({"utility":{"media":{"maximumFaces":32}}})", "denoise media is invalid"},
      {"MaskedEditWithoutARequiredMask", kMaskedEdit, R"({"utility":{"media":{"mask":"prohibited"}}})",
       "masked edit media is invalid"},
      {"BackgroundPreservingAlpha", kBackground, R"({"utility":{"media":{"alphaPolicy":"preserve"}}})",
       "background removal media is invalid"},
      {"FaceRestoreWithoutMaximumFaces", kFaceRestore, R"({"utility":{"media":{"maximumFaces":null}}})",
       "utility media maximumFaces must be a positive integer"},
      {"FaceRestoreWithSixteenFaces", kFaceRestore, R"({"utility":{"media":{"maximumFaces":16}}})",
       "face restoration media must match the qualified v1 contract"},
      {"ProgressStagesReordered", kDenoise, R"({"utility":{"progressStages":["denoise-publish","denoise-inference"]}})",
       "utility progressStages does not match the app-owned operation contract"},
      {"FaceRestoreWithoutVariant", kFaceRestore, R"({"utility":{"variant":null}})",
       "face restoration must declare variant=codeformer or gfpgan"},
      {"DenoiseWithVariantGfpgan", kDenoise, R"({"utility":{"variant":"gfpgan"}})",
       "only face restoration may declare a variant"},
      {"DenoiseWithVariantNotText", kDenoise, R"({"utility":{"variant":5}})"},
      {"AssetsMissing", kDenoise, R"({"utility":{"assets":null}})", "tool intake must declare an assets object"},
      {"AssetsEmpty", kDenoise, R"({"utility":{"assets":{"model":null}}})", "tool intake has an invalid asset inventory"},
      {"MoreAssetsThanRolesBeforeAnyRole", kFaceRestore, R"({"utility":{"assets":{"zzz":"a","yyy":"b"}}})",
       "tool intake has an invalid asset inventory"},
      {"UpscaleWithoutWeights", kUpscale, R"({"utility":{"assets":{"weights":null}}})",
       "portable utility is missing a required asset role"},
      {"UpscaleWithADetector", kUpscale, R"({"utility":{"assets":{"config":null,"detector":"d.onnx"}}})",
       "tool intake has an unsupported asset role \"detector\""},
      {"AssetNotText", kDenoise, R"({"utility":{"assets":{"model":1}}})", "tool asset \"model\" must be a path"},
      {"AssetUnderPayload", kDenoise, R"({"utility":{"assets":{"model":"payload/model.onnx"}}})",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetAbsolute", kDenoise, R"({"utility":{"assets":{"model":"/model.onnx"}}})",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetWithBackslash", kDenoise, R"({"utility":{"assets":{"model":"a\\b.onnx"}}})",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetWithColon", kDenoise, R"({"utility":{"assets":{"model":"c:b.onnx"}}})",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetWithTwoSlashes", kDenoise, R"({"utility":{"assets":{"model":"a//b.onnx"}}})",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetClimbing", kDenoise, R"({"utility":{"assets":{"model":"a/../b.onnx"}}})",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetOf241Bytes", kDenoise, R"({"utility":{"assets":{"model":")" + std::string(241, 'a') + "\"}}}",
       "tool asset \"model\" must be a safe path relative to the package payload"},
      {"AssetNamingADevice", kDenoise, R"({"utility":{"assets":{"model":"nul.onnx"}}})",
       "reserved Windows path segment in \"payload/nul.onnx\""},
      {"TwoRolesOnOnePath", kDenoise, R"({"utility":{"assets":{"config":"same.bin","model":"same.bin"}}})",
       "tool intake declares the same asset more than once"},
      {"UtilityDefaultsMissing", kDenoise, R"({"utility":{"defaults":null}})", "portable utility defaults are required"},
      {"DenoiseWithPerformance", kDenoise, R"({"utility":{"defaults":{"performance":"burst"}}})",
       "portable utility defaults contain unsupported fields"},
      {"UpscaleOverlapAsFraction", kUpscale, R"({"utility":{"defaults":{"overlap":32.0}}})",
       "upscale overlap must be 16, 32, or 48"},
      {"UpscaleOverlap24", kUpscale, R"({"utility":{"defaults":{"overlap":24}}})", "upscale overlap must be 16, 32, or 48"},
      {"UpscaleWithoutOverlap", kUpscale, R"({"utility":{"defaults":{"overlap":null}}})",
       "upscale overlap must be 16, 32, or 48"},
      {"DenoiseStrengthAsText", kDenoise, R"({"utility":{"defaults":{"strength":"0.5"}}})",
       "tool default strength must be numeric"},
      {"DenoiseStrengthAboveOne", kDenoise, R"({"utility":{"defaults":{"strength":1.01}}})",
       "tool default strength is out of range"},
      {"DenoiseWithoutStrength", kDenoise, R"({"utility":{"defaults":{"strength":null}}})"},
      {"MaskedEditSeedAboveItsRange", kMaskedEdit, R"({"utility":{"defaults":{"seed":2147483648}}})",
       "tool default seed is out of range"},
      {"MaskedEditPerformanceAsNumber", kMaskedEdit, R"({"utility":{"defaults":{"performance":1}}})",
       "portable utility performance default is unsupported"},
      {"MaskedEditPerformanceUnknown", kMaskedEdit, R"({"utility":{"defaults":{"performance":"eco"}}})",
       "portable utility performance default is unsupported"},
      {"CodeFormerFidelityAboveOne", kFaceRestore, R"({"utility":{"defaults":{"fidelity":1.5}}})",
       "tool default fidelity is out of range"},
      {"CodeFormerWithoutFidelity", kFaceRestore, R"({"utility":{"defaults":{"fidelity":null}}})",
       "CodeFormer requires a fidelity default"},
      {"GfpganWithFidelity", kFaceRestore, R"({"utility":{"variant":"gfpgan","defaults":{"fidelity":0.5}}})",
       "GFPGAN does not accept a fidelity control"},
      {"GfpganWithoutFidelity", kFaceRestore, R"({"utility":{"variant":"gfpgan","defaults":{"fidelity":null}}})"},
      {"MinimumFaceSize8", kFaceRestore, R"({"utility":{"defaults":{"minimumFaceSize":8}}})"},
      {"MinimumFaceSize4096", kFaceRestore, R"({"utility":{"defaults":{"minimumFaceSize":4096}}})"},
      {"MinimumFaceSize7", kFaceRestore, R"({"utility":{"defaults":{"minimumFaceSize":7}}})",
       "minimumFaceSize must be an integer from 8 through 4096"},
      {"MinimumFaceSize4097", kFaceRestore, R"({"utility":{"defaults":{"minimumFaceSize":4097}}})",
       "minimumFaceSize must be an integer from 8 through 4096"},
      {"BlendBelowZero", kFaceRestore, R"({"utility":{"defaults":{"blend":-0.1}}})", "tool default blend is out of range"},
      {"FeatherAbove64", kBackground, R"({"utility":{"defaults":{"feather":64.5}}})",
       "tool default feather is out of range"},
      // Control preprocessors.
      {"ControlOnAnInpaintRuntimeBeforeItsMembers", kControl, R"({"runtimeId":"qor-image-inpaint","control":null})",
       "portable control intake requires runtime \"qor-image-control\""},
      {"ControlMissing", kControl, R"({"control":null})", "portable control intake must declare control"},
      {"ControlEmpty", kControl, R"({"control":{"type":null,"contractId":null,"assets":null,"defaults":null}})",
       "portable control type is unsupported"},
      {"ControlUnknownMemberBeforeType", kControl, R"({"control":{"type":"edges","mode":1}})",
       "portable control intake has unsupported fields"},
      {"ControlTypeUnknown", kControl, R"({"control":{"type":"edges"}})", "portable control type is unsupported"},
      {"ControlDepth", kControl, R"({"control":{"type":"depth"}})"},
      {"ContractIdMissing", kControl, R"({"control":{"contractId":null}})", "portable control contractId is required"},
      {"ContractIdUppercase", kControl, R"({"control":{"contractId":"Pose"}})",
       "portable control contractId must be lowercase kebab-case"},
      {"ControlWithoutModel", kControl, R"({"control":{"assets":{"model":null}}})",
       "portable control is missing its model asset"},
      {"ControlDefaultsMissing", kControl, R"({"control":{"defaults":null}})", "portable control defaults are required"},
      {"ControlDefaultsUnknown", kControl, R"({"control":{"defaults":{"blur":1}}})",
       "portable control defaults contain unsupported fields"},
      {"ControlStartWithoutEnd", kControl, R"({"control":{"defaults":{"start":0.8,"end":null}}})"},
      {"ControlStartAfterEnd", kControl, R"({"control":{"defaults":{"start":0.8,"end":0.5}}})",
       "portable control start must not exceed end"},
      {"ControlLowThreshold255", kControl, R"({"control":{"defaults":{"lowThreshold":255}}})"},
      {"ControlLowThreshold256", kControl, R"({"control":{"defaults":{"lowThreshold":256}}})",
       "tool default lowThreshold is out of range"},
      // The LoRA contract.
      {"LoraContractAbsent", kCustom, R"({"loraContract":null})"},
      {"LoraContractNotAnObject", kCustom, R"({"loraContract":[]})", "loraContract must be an object"},
      {"LoraContractWithASixthMemberBeforeItsId", kCustom, R"({"loraContract":{"id":"X","extra":1}})",
       "loraContract has missing or unsupported fields"},
      {"LoraContractWithoutScale", kCustom, R"({"loraContract":{"scale":null}})",
       "loraContract has missing or unsupported fields"},
      {"LoraIdNotKebab", kCustom, R"({"loraContract":{"id":"sdxl--base"}})", "loraContract id must be lowercase kebab-case"},
      {"FingerprintNotText", kCustom, R"({"loraContract":{"graphFingerprint":1}})",
       "loraContract graphFingerprint must be text"},
      {"FingerprintUppercase", kCustom,
       R"({"loraContract":{"graphFingerprint":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}})",
       "loraContract graphFingerprint must be lowercase SHA-256"},
      {"FingerprintOf63Digits", kCustom,
       R"({"loraContract":{"graphFingerprint":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"}})",
       "loraContract graphFingerprint must be lowercase SHA-256"},
      {"MaximumSelectedTwo", kCustom, R"({"loraContract":{"maximumSelected":2}})",
       "loraContract maximumSelected must be 1 until simultaneous LoRAs pass physical gates"},
      {"MaximumSelectedAsFraction", kCustom, R"({"loraContract":{"maximumSelected":1.0}})",
       "loraContract maximumSelected must be an integer"},
      {"RankClassesNotAnArray", kCustom, R"({"loraContract":{"rankClasses":16}})", "loraContract rankClasses must be an array"},
      {"RankClassesEight", kCustom, R"({"loraContract":{"rankClasses":[4,8,16,32,64,128,256,1024]}})"},
      {"RankClassesNine", kCustom, R"({"loraContract":{"rankClasses":[1,2,3,4,5,6,7,8,9]}})",
       "loraContract rankClasses are invalid or duplicated"},
      {"RankClassesEmpty", kCustom, R"({"loraContract":{"rankClasses":[]}})",
       "loraContract rankClasses are invalid or duplicated"},
      {"RankClassZero", kCustom, R"({"loraContract":{"rankClasses":[0]}})", "loraContract rankClasses are invalid or duplicated"},
      {"RankClass1025", kCustom, R"({"loraContract":{"rankClasses":[1025]}})",
       "loraContract rankClasses are invalid or duplicated"},
      {"RankClassNegative", kCustom, R"({"loraContract":{"rankClasses":[-1]}})",
       "loraContract rankClasses are invalid or duplicated"},
      {"RankClassAsFraction", kCustom, R"({"loraContract":{"rankClasses":[16.0]}})",
       "loraContract rankClasses are invalid or duplicated"},
      {"RankClassTwice", kCustom, R"({"loraContract":{"rankClasses":[16,16]}})",
       "loraContract rankClasses are invalid or duplicated"},
      {"ScaleNotAnObject", kCustom, R"({"loraContract":{"scale":1}})", "loraContract scale must be an object"},
      {"ScaleWithAThirdMember", kCustom, R"({"loraContract":{"scale":{"step":0.1}}})",
       "loraContract scale must contain only minimum and maximum"},
      {"ScaleMinimumAsText", kCustom, R"({"loraContract":{"scale":{"minimum":"0"}}})",
       "loraContract minimum scale must be numeric"},
      {"ScaleMaximumAsText", kCustom, R"({"loraContract":{"scale":{"maximum":"2"}}})",
       "loraContract maximum scale must be numeric"},
      {"ScaleZeroToFour", kCustom, R"({"loraContract":{"scale":{"minimum":0,"maximum":4}}})"},
      {"ScaleOneToOne", kCustom, R"({"loraContract":{"scale":{"minimum":1,"maximum":1}}})"},
      {"ScaleMaximumAboveFour", kCustom, R"({"loraContract":{"scale":{"maximum":4.5}}})", "loraContract scale range is invalid"},
      {"ScaleMinimumBelowZero", kCustom, R"({"loraContract":{"scale":{"minimum":-0.1}}})",
       "loraContract scale range is invalid"},
      {"ScaleMinimumAboveMaximum", kCustom, R"({"loraContract":{"scale":{"minimum":3}}})",
       "loraContract scale range is invalid"},
      {"Krea2Version1", kCustom, R"({"runtimeId":"qor-krea2-snapdragon"})",
       "Krea 2 runtime version 1 does not support signed LoRA contracts"},
      {"Krea2Version2", kCustom, R"({"runtimeId":"qor-krea2-snapdragon"})", "", "2"},
      {"Krea2Version1Point0", kCustom, R"({"runtimeId":"qor-krea2-snapdragon"})", "", "1.0"},
      {"HunyuanWithAnEmptyLoraContract", kHunyuan, R"({"loraContract":{}})",
       "video model intake cannot declare an image LoRA contract"},
  };
}

// Needs no members, as the row is its parameter. Each row runs as a test of its own, so an ASSERT
// that fails ends that row alone.
class ModelIntakeRules : public testing::TestWithParam<IntakeCase> {};

TEST_P(ModelIntakeRules, AcceptOrGiveTheFirstBrokenRulesSentence) {
  const IntakeCase& c = GetParam();
  auto [text, runtime_id] = case_input(c);
  auto result = validate_intake(text, runtime_id, c.version, kPackageId);
  if (c.expected.empty()) {
    // The next line needs a success, so a refusal has to end the test here. The failure text adds
    // the merged contract, which the row itself does not show.
    ASSERT_TRUE(result) << result.error().message << "\n" << text;
    // The expected kind is read back from the merged text, so rows need not state it. A contract
    // without a kind is refused, so find has a member to return here.
    EXPECT_EQ(result->kind, *json::parse(text)->find("kind")->if_string());
  } else {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, c.expected);
  }
}

// Without this function gtest would number the tests; with it a row can be run alone by name, as
// in ModelIntake/ModelIntakeRules.AcceptOrGiveTheFirstBrokenRulesSentence/ValidCustom.
INSTANTIATE_TEST_SUITE_P(ModelIntake, ModelIntakeRules, testing::ValuesIn(intake_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ModelIntake, TheDocumentMustBeOneJsonObject) {
  // Only the text varies; runtime, version and package id are fixed. Returning "accepted" on
  // success lets a wrong acceptance show up as a plain text difference, with no read of an error
  // that is not there.
  auto refuse = [](std::string_view text) {
    auto r = validate_intake(text, "qor-sdxl-snapdragon", "1", kPackageId);
    return r ? "accepted" : r.error().message;
  };
  // For the three parse failures only the start of the message is compared, so detail that follows
  // it, such as a position, may vary.
  EXPECT_TRUE(refuse("{").starts_with("invalid intake.json: "));
  // 1e400 is larger than a double can hold, about 1.8e308, and is refused while parsing, before
  // the contract's rules are looked at.
  EXPECT_TRUE(refuse(R"({"id":"fixture-model","x":1e400})").starts_with("invalid intake.json: number out of range"));
  EXPECT_TRUE(refuse(R"({"id":"a","id":"b"})").starts_with("invalid intake.json: duplicate field `id`"));
  // Valid JSON, but not an object, so it gets past the parser and is refused by a check of its
  // own.
  EXPECT_EQ(refuse("[]"), "intake.json must contain a JSON object");
  // What counts is that the member is there, not its value: null is refused as well. The sentence
  // comes although runtimeId and kind are missing too, so this check runs before theirs.
  EXPECT_EQ(refuse(R"({"id":"fixture-model","modelDir":null})"),
            "portable intake.json may not contain machine-specific modelDir");
  // supportsLora is judged the same way: the table has a row that refuses false, and here null is
  // refused. The id, runtimeId and kind are valid, so they are not what stops this contract.
  EXPECT_EQ(refuse(R"({"id":"fixture-model","runtimeId":"qor-sdxl-snapdragon","kind":"custom","supportsLora":null})"),
            "portable intake must declare a signed loraContract, not supportsLora");
}

TEST(ModelIntake, ToolAssetsBecomeSortedPayloadPaths) {
  // The braces build an IntakeCase with an empty name, which case_input does not read, and the
  // default patch, so the text is that of the base contract.
  auto upscale = validate_intake(case_input({"", kUpscale}).first, "qor-npu-upscaler", "1", kPackageId);
  ASSERT_TRUE(upscale) << upscale.error().message;
  // The roles are dropped and each path gets the payload/ prefix: x4/model.bin becomes
  // payload/x4/model.bin. The set sorts them by path, which puts config first although the
  // contract declares model first.
  EXPECT_EQ(upscale->tool_assets,
            (std::set<std::string>{"payload/x4/config.json", "payload/x4/model.bin", "payload/x4/weights.bin"}));
  auto custom = validate_intake(case_input({"", kCustom}).first, "qor-sdxl-snapdragon", "1", kPackageId);
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->tool_assets.empty());

  // Lacks only the weights file, so the refusal below has one path to name. The custom contract
  // needs no tool assets and passes against the same list.
  const std::set<std::string> manifest = {"payload/x4/config.json", "payload/x4/model.bin"};
  EXPECT_EQ(check_tool_assets_present(*upscale, manifest).error().message,
            "portable tool asset is absent from the signed payload: payload/x4/weights.bin");
  EXPECT_TRUE(check_tool_assets_present(*custom, manifest));
}

TEST(ModelIntake, TheSmallPredicatesKeepTheirNames) {
  // The answer is true for an unknown mode. Letter case counts: Burst is unknown although burst is
  // the mode kVideo uses.
  EXPECT_FALSE(is_unknown_performance_mode("power_saver"));
  EXPECT_TRUE(is_unknown_performance_mode("Burst"));
  std::set<std::string> modes;
  const json::Value both = json::parse(R"(["text-to-video","image-to-video"])").value();
  EXPECT_FALSE(has_invalid_video_media_modes(*both.if_array(), modes));
  EXPECT_EQ(modes.size(), 2u);
  std::set<std::string> none;
  // An empty array is not invalid to this function, yet the MediaModesEmpty row is refused with
  // the same sentence as a repeated mode, so validate_intake has to rule out an empty list apart
  // from this answer.
  EXPECT_FALSE(has_invalid_video_media_modes(json::Array{}, none));
  // Starts with 16 in the set. The array [32,16] repeats nothing within itself, so it is the
  // earlier entry that makes its 16 a duplicate.
  std::set<std::uint64_t> ranks{16};
  const json::Value repeated = json::parse("[32,16]").value();
  EXPECT_TRUE(has_invalid_rank_classes(*repeated.if_array(), ranks));
  // 32 was added before the repeat was met and stays in the set, so a refusal does not put the set
  // back to what it was.
  EXPECT_EQ(ranks, (std::set<std::uint64_t>{16, 32}));
}

// bytes is the raw content of the file, blanks and line ends included, since trimming is part of
// what is tested.
struct EncoderDirCase {
  std::string name;
  std::string bytes;
  std::string expected;  // empty: accepted
};

void PrintTo(const EncoderDirCase& c, std::ostream* os) { *os << c.name; }

std::vector<EncoderDirCase> encoder_dir_cases() {
  // The name text_encoder is 12 bytes, so 4096 - 12 blanks after it give a file of exactly 4096,
  // the limit. One more blank is refused, though trimming would leave the same 12 bytes: the size
  // limit applies to the untrimmed file. Blanks and line ends around the path are dropped, but a
  // line break inside it is refused. The last three rows are well-formed paths that name no
  // folder: nothing is listed below models, text_encoder/model.bin is a file, and text_enc is only
  // the start of a folder's name.
  return {
      {"PlainFolder", "text_encoder", ""},
      {"NestedFolderWithLineEnd", "encoders/clip\n", ""},
      {"SurroundingBlanks", "  encoders/clip \t\r\n", ""},
      {"Of4096Bytes", "text_encoder" + std::string(4096 - 12, ' '), ""},
      {"Of4097Bytes", "text_encoder" + std::string(4097 - 12, ' '), "text-encoder-dir.txt exceeds its allowed size"},
      {"NotUtf8", "text_\xff", "text-encoder-dir.txt must be UTF-8"},
      {"OnlyBlanks", " \n ", "text-encoder-dir.txt must contain one relative directory"},
      {"TwoLines", "text_encoder\nencoders/clip", "text-encoder-dir.txt must contain one relative directory"},
      {"ParentFolder", "..", "text-encoder-dir.txt must contain a safe relative directory"},
      {"Absolute", "/text_encoder", "text-encoder-dir.txt must contain a safe relative directory"},
      {"Backslash", "encoders\\clip", "text-encoder-dir.txt must contain a safe relative directory"},
      {"TrailingSlash", "text_encoder/", "text-encoder-dir.txt must contain a safe relative directory"},
      {"FolderWithNothingListed", "models", "text-encoder-dir.txt points to missing package directory \"models\""},
      {"AListedFile", "text_encoder/model.bin",
       "text-encoder-dir.txt points to missing package directory \"text_encoder/model.bin\""},
      {"APrefixOfAFolderName", "text_enc", "text-encoder-dir.txt points to missing package directory \"text_enc\""},
  };
}

class ModelIntakeTextEncoderDir : public testing::TestWithParam<EncoderDirCase> {};

TEST_P(ModelIntakeTextEncoderDir, NamesOneListedFolder) {
  // The listed paths start with payload/, while the file names a folder relative to it. A folder
  // has to be matched up to its slash and not as a plain prefix of the text, or text_enc would
  // match both text_encoder and text_encoder_2.
  const std::set<std::string> paths = {"payload/encoders/clip/model.bin", "payload/text_encoder/model.bin",
                                       "payload/text_encoder_2/model.bin"};
  auto result = read_text_encoder_dir(GetParam().bytes, paths);
  // gtest's macros are written so that the else still belongs to this if, even without braces.
  if (GetParam().expected.empty()) EXPECT_TRUE(result) << result.error().message;
  else EXPECT_EQ(result ? "accepted" : result.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ModelIntake, ModelIntakeTextEncoderDir, testing::ValuesIn(encoder_dir_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
