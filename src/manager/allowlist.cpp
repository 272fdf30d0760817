/*
 * Holds the table of runtimes the manager accepts and compares a manifest with it. Module, version
 * and capability lists are combined with the fields common to one runtime id to form the rows, so
 * an edit to a shared list reaches every row that names it. A check finds the row by id and
 * version, then compares target, entry point and capabilities exactly, stopping at the first
 * mismatch. The row's probe is only carried along for the caller; nothing here runs it. Results
 * point straight into the table, which is never modified.
 */
#include "manager/allowlist.hpp"

#include <string>

namespace qor::manager {

namespace {

using SV = std::string_view;
using Cap = AllowedCapability;

// Module lists the import and stack probes pass, in order.
constexpr SV kServiceModules[] = {"PIL"};
constexpr SV kTorchModulesA[] = {"numpy", "torch", "transformers", "diffusers", "safetensors", "PIL",
                                 "imageio", "onnxruntime", "onnxruntime_qnn", "psutil", "einops", "loguru"};
// Adds a dotted pipeline submodule to the list above. It is named separately because importing a
// package does not prove that each of its submodules loads.
constexpr SV kTorchModulesB[] = {"numpy", "torch", "transformers", "diffusers",
                                 "diffusers.pipelines.krea2.pipeline_krea2", "safetensors", "PIL", "imageio",
                                 "onnxruntime", "onnxruntime_qnn", "psutil", "einops", "loguru"};
// Adds onnxruntime_genai to the previous list; only the 1.0.4 row uses it, so the other versions
// are not probed for that module.
constexpr SV kTorchModulesC[] = {"numpy", "torch", "transformers", "diffusers",
                                 "diffusers.pipelines.krea2.pipeline_krea2", "safetensors", "PIL", "imageio",
                                 "onnxruntime", "onnxruntime_genai", "onnxruntime_qnn", "psutil", "einops", "loguru"};
// Unlike the lists for kQnn248 and kQnn249, this one also imports onnx.
constexpr SV kQnn247Modules[] = {"numpy", "onnx", "onnxruntime", "onnxruntime_qnn", "PIL", "transformers"};
constexpr SV kQnn248Modules[] = {"numpy", "onnxruntime", "onnxruntime_qnn", "PIL", "transformers"};
constexpr SV kQnn249ModulesA[] = {"numpy", "onnxruntime", "onnxruntime_qnn", "PIL"};
// Adds tokenizers and transformers for 1.0.3 and 1.0.4; the earlier kQnn249 rows keep the shorter
// list and are not probed for them.
constexpr SV kQnn249ModulesB[] = {"numpy", "onnxruntime", "onnxruntime_qnn", "PIL", "tokenizers", "transformers"};

// Shared by all kQnn249 rows, so a changed value here changes what each of those versions must
// report. The values are positional and all of one type: python, machine, onnxruntime,
// onnxruntime_qnn, qnn_htp_dll. A swapped pair would still compile.
constexpr StackHealthContract kQnn249Contract{"3.14.6", "arm64", "1.29.0", "2.5.0", "2.49.40.0"};

// Versions, one list per entry.
constexpr SV kV100[] = {"1.0.0"};
constexpr SV kV101[] = {"1.0.1"};
constexpr SV kV102[] = {"1.0.2"};
constexpr SV kV103[] = {"1.0.3"};
constexpr SV kV104[] = {"1.0.4"};
// Versions can share a list, and with it a row, only while their probe and capabilities are the
// same.
constexpr SV kV100And101[] = {"1.0.0", "1.0.1"};
constexpr SV kTorchV102To105[] = {"1.0.2", "1.0.3", "1.0.5"};

// Capability lists, in the order the manifests must list them.
constexpr Cap kNeedsTorchMedia[] = {{"qor-torch-media", "1"}};
constexpr Cap kServiceProvides[] = {{"qor-service-core", "1"}};
constexpr Cap kTorch100Provides[] = {{"qor-image-classifier", "1"}, {"qor-ltx-video-snapdragon", "1"},
                                     {"qor-sana-snapdragon", "1"}, {"qor-torch-media", "1"}};
// Adds qor-hunyuanvideo-snapdragon to the 1.0.0 list. The capability lists are sorted by id, then
// version, and a new item must go where the manifests put it, because position counts in the
// comparison.
constexpr Cap kTorch101Provides[] = {{"qor-hunyuanvideo-snapdragon", "1"}, {"qor-image-classifier", "1"},
                                     {"qor-ltx-video-snapdragon", "1"}, {"qor-sana-snapdragon", "1"},
                                     {"qor-torch-media", "1"}};
constexpr Cap kTorch104Provides[] = {{"qor-assistant-llm", "1"}, {"qor-hunyuanvideo-snapdragon", "1"},
                                     {"qor-image-classifier", "1"}, {"qor-ltx-video-snapdragon", "1"},
                                     {"qor-sana-snapdragon", "1"}, {"qor-torch-media", "1"}};
// One id may appear with several versions: qor-flux2-snapdragon is listed as 1 and as 2, and a
// manifest has to list both.
constexpr Cap kQnn247Provides[] = {{"qor-face-restore", "1"},    {"qor-flux2-snapdragon", "1"},
                                   {"qor-flux2-snapdragon", "2"}, {"qor-npu-upscaler", "1"},
                                   {"qor-sd35-snapdragon", "1"},  {"qor-sdxl-snapdragon", "1"},
                                   {"qor-zimage-snapdragon", "1"}};
constexpr Cap kQnn248Provides[] = {{"qor-hidream-snapdragon", "1"}, {"qor-krea2-snapdragon", "1"},
                                   {"qor-krea2-snapdragon", "2"}, {"qor-qnn248-python", "1"}};
// Version 3 does not imply 1 or 2. Versions are compared for equality, so a runtime offering
// several must name each of them.
constexpr Cap kQnn249V100Provides[] = {{"qor-flux2-snapdragon", "3"}, {"qor-qnn249-python", "1"}};
constexpr Cap kQnn249V101Provides[] = {{"qor-flux2-snapdragon", "3"}, {"qor-qnn249-python", "1"},
                                       {"qor-zimage-snapdragon", "2"}};
constexpr Cap kQnn249V102Provides[] = {{"qor-flux2-snapdragon", "3"}, {"qor-krea2-snapdragon", "3"},
                                       {"qor-qnn249-python", "1"}, {"qor-zimage-snapdragon", "2"}};
constexpr Cap kQnn249V103Provides[] = {{"qor-flux2-snapdragon", "3"}, {"qor-krea2-snapdragon", "3"},
                                       {"qor-qnn249-python", "1"}, {"qor-sdxl-snapdragon", "2"},
                                       {"qor-zimage-snapdragon", "2"}};
// The kQnn249 lists grow by one capability per version, from two in 1.0.0 to six here. Each
// version needs its own list, since an extra capability is refused just like a missing one.
constexpr Cap kQnn249V104Provides[] = {{"qor-ernie-image-snapdragon", "1"}, {"qor-flux2-snapdragon", "3"},
                                       {"qor-krea2-snapdragon", "3"},       {"qor-qnn249-python", "1"},
                                       {"qor-sdxl-snapdragon", "2"},        {"qor-zimage-snapdragon", "2"}};
constexpr Cap kCaptionProvides[] = {{"qor-caption-llm", "1"}};
constexpr Cap kVideoCodecProvides[] = {{"qor-video-codec", "1"}};

// An empty list is still compared: a manifest of such a family must declare no dependencies at
// all.
constexpr std::span<const Cap> kNoCapabilities{};

// The fields every entry of one runtime id shares.
struct RuntimeFamily {
  // The families below are filled by position, and these first three fields have the same type, so
  // a wrong order would go unnoticed by the compiler.
  SV runtime_id;
  SV accelerator;
  SV python_abi;
  AllowedEntryPoint entry_point;
  std::span<const Cap> dependencies;
};

constexpr RuntimeFamily kService{"qor-service-windows-arm64", "qualcomm-qnn", "cp312-win_arm64",
                                 {"service-python", "native", "payload/python/python.exe", "service"},
                                 kNoCapabilities};
constexpr RuntimeFamily kTorchMedia{"qor-torch-media-windows-arm64", "qualcomm-qnn", "cp312-win_arm64",
                                    {"torch-media-python", "native", "payload/python/python.exe", "torch-media"},
                                    kNoCapabilities};
constexpr RuntimeFamily kQnn247{"qor-qnn247-windows-arm64", "qualcomm-qnn", "cp312-win_arm64",
                                {"qnn247-python", "native", "payload/python/python.exe", "qnn247"},
                                kNeedsTorchMedia};
constexpr RuntimeFamily kQnn248{"qor-qnn248-windows-arm64", "qualcomm-qnn", "cp312-win_arm64",
                                {"qnn248-python", "native", "payload/python/python.exe", "qnn248"},
                                kNeedsTorchMedia};
// The one family with the cp314 ABI, in step with Python 3.14.6 in kQnn249Contract; moving to
// another Python minor version means changing both.
constexpr RuntimeFamily kQnn249{"qor-qnn249-windows-arm64", "qualcomm-qnn", "cp314-win_arm64",
                                {"qnn249-python", "native", "payload/python/python.exe", "qnn249"},
                                kNeedsTorchMedia};
// The entry point is a native program and not a Python interpreter, so its row uses the Version
// probe instead of a module list.
constexpr RuntimeFamily kCaption{"qor-caption-llm-windows-arm64", "cpu", "native-win_arm64",
                                 {"caption-cli", "native", "payload/bin/llama-mtmd-cli.exe", "caption-llm"},
                                 kNoCapabilities};
constexpr RuntimeFamily kMediaFoundation{"qor-mediafoundation-windows-arm64", "windows-mediafoundation",
                                         "native-win_arm64",
                                         {"video-encoder", "native", "payload/bin/qor-video-encoder.exe", "video-codec"},
                                         kNoCapabilities};

// Builds a row in the field order of AllowlistEntry. Only views and spans are copied, so the lists
// passed in must live as long as the table, as the constants above do.
constexpr AllowlistEntry row(const RuntimeFamily& family, std::span<const SV> versions, HealthProbe probe,
                             std::span<const Cap> provides) {
  return {family.runtime_id, versions,           probe,    family.accelerator,
          family.python_abi, family.entry_point, provides, family.dependencies};
}

// Rows of one runtime id must not share a version: the search returns the first match, so a later
// duplicate would never be reached. A new release needs its version in an existing list or a row
// of its own, or it is refused.
const AllowlistEntry kAllowlist[] = {
    row(kService, kV100, probe::ImportModules{kServiceModules}, kServiceProvides),
    row(kTorchMedia, kV100, probe::ImportModules{kTorchModulesA}, kTorch100Provides),
    row(kTorchMedia, kV101, probe::ImportModules{kTorchModulesA}, kTorch101Provides),
    // 1.0.5 came after 1.0.4 but keeps the module set and capabilities of 1.0.2 and 1.0.3.
    row(kTorchMedia, kTorchV102To105, probe::ImportModules{kTorchModulesB}, kTorch101Provides),
    row(kTorchMedia, kV104, probe::ImportModules{kTorchModulesC}, kTorch104Provides),
    row(kQnn247, kV100, probe::ImportModules{kQnn247Modules}, kQnn247Provides),
    row(kQnn248, kV101, probe::ImportModules{kQnn248Modules}, kQnn248Provides),
    row(kQnn249, kV100, probe::StackReport{kQnn249ModulesA, kQnn249Contract}, kQnn249V100Provides),
    row(kQnn249, kV101, probe::StackReport{kQnn249ModulesA, kQnn249Contract}, kQnn249V101Provides),
    row(kQnn249, kV102, probe::StackReport{kQnn249ModulesA, kQnn249Contract}, kQnn249V102Provides),
    row(kQnn249, kV103, probe::StackReport{kQnn249ModulesB, kQnn249Contract}, kQnn249V103Provides),
    row(kQnn249, kV104, probe::StackReport{kQnn249ModulesB, kQnn249Contract}, kQnn249V104Provides),
    row(kCaption, kV100And101, probe::Version{}, kCaptionProvides),
    row(kMediaFoundation, kV100, probe::SelfTest{}, kVideoCodecProvides),
};

// Exactly one device family is required, so a manifest that names the allowed one and a second is
// refused. The size test also keeps front() from being called on an empty list.
bool target_matches(const formats::RuntimeManifest& m, const AllowlistEntry& entry) {
  const formats::Target& t = m.target;
  return t.os == kAllowedOs && t.cpu == kAllowedCpu && t.accelerator == entry.accelerator &&
         t.device_families.size() == 1 && t.device_families.front() == kAllowedDeviceFamily &&
         m.python_abi == entry.python_abi;
}

bool entry_point_matches(const formats::RuntimeManifest& m, const AllowlistEntry& entry) {
  // Refuses both an empty list and additional entry points, even if the allowed one is among them.
  if (m.entry_points.size() != 1) return false;
  const formats::EntryPoint& e = m.entry_points.front();
  const AllowedEntryPoint& allowed = entry.entry_point;
  return e.id == allowed.id && e.kind == allowed.kind && e.path == allowed.path &&
         e.environment == allowed.environment;
}

}  // namespace

const AllowlistEntry* find_allowlist_entry(std::string_view runtime_id, std::string_view runtime_version) {
  for (const AllowlistEntry& entry : kAllowlist) {
    // Several rows can carry the same id, so a row without the wanted version does not end the
    // search. kTorchMedia 1.0.4 passes over the rows for 1.0.0, 1.0.1 and 1.0.2 to 1.0.5 before
    // its own row matches.
    if (entry.runtime_id != runtime_id) continue;
    for (SV version : entry.versions) {
      if (version == runtime_version) return &entry;
    }
  }
  return nullptr;
}

bool capability_lists_equal(const std::vector<formats::Capability>& manifest, std::span<const AllowedCapability> entry) {
  // Equal lengths make it valid to index both lists with i below. The same capabilities in another
  // order compare as different, and two empty lists as equal.
  if (manifest.size() != entry.size()) return false;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (manifest[i].id != entry[i].id || manifest[i].version != entry[i].version) return false;
  }
  return true;
}

// The first failing check decides the message, so a manifest with both a wrong target and wrong
// capabilities reports only the target. The returned pointer refers to the static table: it stays
// valid while the program runs, and the caller must not free it.
Result<const AllowlistEntry*> check_manager_allowlist(const formats::RuntimeManifest& manifest) {
  const AllowlistEntry* entry = find_allowlist_entry(manifest.runtime_id, manifest.runtime_version);
  if (!entry) {
    return fail(unsupported_runtime("runtime " + manifest.runtime_id + "@" + manifest.runtime_version +
                                    " is not allowlisted by this manager"));
  }
  if (!target_matches(manifest, *entry)) {
    return fail(unsupported_runtime("runtime target or Python ABI does not match the manager allowlist"));
  }
  if (!entry_point_matches(manifest, *entry)) {
    return fail(unsupported_runtime("runtime entry point does not match the manager allowlist"));
  }
  // Provided capabilities and dependencies share one message, so the error does not tell which of
  // the two lists differed.
  if (!capability_lists_equal(manifest.provides, entry->provides) ||
      !capability_lists_equal(manifest.dependencies, entry->dependencies)) {
    return fail(unsupported_runtime("runtime capabilities do not match the manager allowlist"));
  }
  return entry;
}

// Drops the reason for a refusal; a caller that has to report it should call
// check_manager_allowlist directly.
bool is_allowlisted(const formats::RuntimeManifest& manifest) { return check_manager_allowlist(manifest).has_value(); }

}  // namespace qor::manager
